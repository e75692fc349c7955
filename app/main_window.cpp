#include "app/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QFontMetrics>
#include <QTextDocument>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>

#include "app/progress_windows.h"
#include "app/results_window.h"
#include "app/window_progress.h"
#include "scan/output_folder_lock.h"
#include "scan/rescue_report.h"
#include "operations/backup.h"
#include "source/block_devices.h"
#include "source/sector_dump.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {

constexpr int kWidth = 870;
constexpr int kCollapsedHeight = 292;
constexpr int kExpandedHeight = 516;
constexpr int kStatusHeight = 22;
constexpr int kPanelWidths[4] = {136, 152, 312, 250};
constexpr int kLinkClickX = 650;

QString T(int slot) { return QString::fromUtf8(UiText(slot)); }

template <typename Widget>
Widget* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* widget = new Widget(parent);
  widget->setObjectName(name);
  widget->setGeometry(x, y, w, h);
  return widget;
}

// The folder picker's title is the same in every language.
const char* const kFolderPickerTitle = "恢复文件保存到";
const char* const kImageFilter = "磁盘映像文件 (*.img);;所有文件 (*)";

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  setObjectName("TForm1");
  showMessage_ = [this](const QString& caption, const QString& text) {
    QMessageBox::critical(this, caption, text);
  };
  askQuestion_ = [this](const QString& caption, const QString& text) {
    return QMessageBox::question(this, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  openUrl_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  BuildControls();
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
  auto* client = new QWidget(this);
  setCentralWidget(client);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

  label5_ = Make<QLabel>(client, "Label5", 10, 6, 850, 20);
  label12_ = Make<QLabel>(client, "Label12", 10, 34, 130, 24);
  driveComboBox1_ = Make<QComboBox>(client, "DriveComboBox1", 140, 34, 360, 24);
  button1_ = Make<QPushButton>(client, "Button1", 510, 33, 110, 26);
  button10_ = Make<QPushButton>(client, "Button10", 626, 33, 130, 26);
  button2_ = Make<QPushButton>(client, "Button2", 762, 33, 98, 26);

  groupBox1_ = Make<QGroupBox>(client, "GroupBox1", 8, 64, 854, 178);
  QWidget* g = groupBox1_;
  label9_ = Make<QLabel>(g, "Label9", 10, 16, 100, 22);
  checkBox1_ = Make<QCheckBox>(g, "CheckBox1", 112, 16, 52, 22);
  checkBox2_ = Make<QCheckBox>(g, "CheckBox2", 166, 16, 52, 22);
  checkBox3_ = Make<QCheckBox>(g, "CheckBox3", 220, 16, 56, 22);
  checkBox5_ = Make<QCheckBox>(g, "CheckBox5", 278, 16, 56, 22);
  checkBox4_ = Make<QCheckBox>(g, "CheckBox4", 336, 16, 56, 22);
  label14_ = Make<QLabel>(g, "Label14", 404, 16, 90, 22);
  chkRAW_ = Make<QCheckBox>(g, "chkRAW", 496, 16, 350, 22);
  label2_ = Make<QLabel>(g, "Label2", 10, 46, 100, 24);
  edit2_ = Make<QLineEdit>(g, "Edit2", 112, 46, 540, 24);
  button6_ = Make<QPushButton>(g, "Button6", 658, 45, 90, 26);
  button7_ = Make<QPushButton>(g, "Button7", 752, 45, 94, 26);
  label8_ = Make<QLabel>(g, "Label8", 10, 78, 100, 24);
  comboBox3_ = Make<QComboBox>(g, "ComboBox3", 112, 78, 190, 24);
  label7_ = Make<QLabel>(g, "Label7", 316, 78, 150, 24);
  comboBox2_ = Make<QComboBox>(g, "ComboBox2", 466, 78, 96, 24);
  label6_ = Make<QLabel>(g, "Label6", 578, 78, 100, 24);
  comboBox1_ = Make<QComboBox>(g, "ComboBox1", 680, 78, 80, 24);
  label4_ = Make<QLabel>(g, "Label4", 10, 110, 100, 24);
  edit5_ = Make<QLineEdit>(g, "Edit5", 112, 110, 110, 24);
  auto* dash = Make<QLabel>(g, "DateDash", 226, 110, 12, 24);
  dash->setText("-");
  edit6_ = Make<QLineEdit>(g, "Edit6", 240, 110, 110, 24);
  checkBox7_ = Make<QCheckBox>(g, "CheckBox7", 366, 110, 480, 24);
  label3_ = Make<QLabel>(g, "Label3", 10, 142, 100, 24);
  edit3_ = Make<QLineEdit>(g, "Edit3", 112, 142, 130, 24);
  auto* dash2 = Make<QLabel>(g, "RangeDash", 246, 142, 12, 24);
  dash2->setText("-");
  edit4_ = Make<QLineEdit>(g, "Edit4", 260, 142, 130, 24);
  button12_ = Make<QPushButton>(g, "Button12", 556, 138, 140, 30);
  button11_ = Make<QPushButton>(g, "Button11", 702, 138, 144, 30);

  speedButton1_ = Make<QPushButton>(client, "SpeedButton1", 770, 246, 92, 22);
  speedButton1_->setCheckable(true);

  memo1_ = Make<QPlainTextEdit>(client, "Memo1", 4, 272, 862, 190);
  memo1_->setReadOnly(true);
  memo1_->document()->setDocumentMargin(2);
  memo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A dump line is 117 characters; where Courier New is missing its
  // metric twin, then any fixed-pitch font, stands in.
  QFont fixed;
  fixed.setFamilies({"Courier New", "Liberation Mono", "DejaVu Sans Mono"});
  fixed.setPointSize(9);
  fixed.setStyleHint(QFont::Monospace);
  fixed.setFixedPitch(true);
  // 9 points where the font allows; smaller where the stand-in runs wider,
  // so that a whole dump line fits without scrolling sideways.
  const int room = memo1_->width() - memo1_->verticalScrollBar()->sizeHint().width() - 12;
  while (fixed.pointSizeF() > 6 && QFontMetrics(fixed).horizontalAdvance(QString(117, '0')) > room)
    fixed.setPointSizeF(fixed.pointSizeF() - 0.5);
  memo1_->setFont(fixed);
  button8_ = Make<QPushButton>(client, "Button8", 8, 466, 40, 24);
  button3_ = Make<QPushButton>(client, "Button3", 50, 466, 40, 24);
  button4_ = Make<QPushButton>(client, "Button4", 92, 466, 40, 24);
  button9_ = Make<QPushButton>(client, "Button9", 134, 466, 40, 24);
  button8_->setText("|<");
  button3_->setText("<");
  button4_->setText(">");
  button9_->setText(">|");
  label1_ = Make<QLabel>(client, "Label1", 190, 466, 60, 24);
  edit1_ = Make<QLineEdit>(client, "Edit1", 252, 466, 150, 24);
  button5_ = Make<QPushButton>(client, "Button5", 408, 465, 80, 26);

  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar1");
  bar->setSizeGripEnabled(false);
  bar->setFixedHeight(kStatusHeight);
  for (int i = 0; i < 4; ++i) {
    panels_[i] = new QLabel(bar);
    panels_[i]->setObjectName(QString("Panel%1").arg(i));
    panels_[i]->setFixedWidth(kPanelWidths[i]);
    bar->addWidget(panels_[i]);
  }
  bar->installEventFilter(this);
  for (QLabel* panel : panels_) panel->installEventFilter(this);
  edit1_->installEventFilter(this);

  checkBox1_->setText("JPG");
  checkBox2_->setText("GIF");
  checkBox3_->setText("BMP");
  checkBox5_->setText("PNG");
  checkBox4_->setText("PSD");
  chkRAW_->setText("RAW(DNG,ARW,CR2,NEF,ORF,PEF,SR2,RAF,X3F...)");
  checkBox1_->setChecked(true);
  chkRAW_->setChecked(true);
  checkBox2_->setEnabled(false);
  checkBox4_->setEnabled(false);
  checkBox7_->setChecked(true);
  for (const char* fs : {"FAT", "FAT32", "NTFS", "exFAT", "OTHER"}) comboBox2_->addItem(fs);
  for (const char* size : {"0.5K", "1K", "2K", "4K", "8K", "16K", "32K", "64K", "128K"})
    comboBox1_->addItem(size);
  groupBox1_->hide();
  SetViewerEnabled(false);
  edit1_->setEnabled(false);
  button5_->setEnabled(false);
  memo1_->setEnabled(false);
  setFixedSize(kWidth, kCollapsedHeight);

  connect(button1_, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(button10_, &QPushButton::clicked, this, &TForm1::Button10Click);
  connect(button2_, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(button6_, &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(button7_, &QPushButton::clicked, this, &TForm1::Button7Click);
  connect(speedButton1_, &QPushButton::toggled, this, &TForm1::SpeedButton1Click);
  connect(checkBox1_, &QCheckBox::toggled, this, [this](bool on) { SetTypeBit(kTypeJpeg, on); });
  connect(checkBox2_, &QCheckBox::toggled, this, [this](bool on) { SetTypeBit(kTypeGif, on); });
  connect(checkBox3_, &QCheckBox::toggled, this, [this](bool on) { SetTypeBit(kTypeBmp, on); });
  connect(checkBox5_, &QCheckBox::toggled, this, [this](bool on) { SetTypeBit(kTypePng, on); });
  connect(chkRAW_, &QCheckBox::toggled, this, [this](bool on) { SetTypeBit(kTypeRaw, on); });
  // activated fires for the user's choice only: setting an item from code
  // never runs a list's handler.
  connect(comboBox3_, &QComboBox::activated, this, &TForm1::ComboBox3Click);
  connect(comboBox2_, &QComboBox::activated, this, &TForm1::ComboBox2Click);
  connect(comboBox1_, &QComboBox::activated, this, &TForm1::ComboBox1Click);
  connect(edit5_, &QLineEdit::editingFinished, this, [this] { edit5_->setText(edit5_->text().trimmed()); });
  connect(edit6_, &QLineEdit::editingFinished, this, [this] { edit6_->setText(edit6_->text().trimmed()); });
  connect(button8_, &QPushButton::clicked, this, [this] {
    if (source_.IsOpen()) ShowSector(0);
  });
  connect(button3_, &QPushButton::clicked, this, [this] { Edit1Key(Qt::Key_Up); });
  connect(button4_, &QPushButton::clicked, this, [this] { Edit1Key(Qt::Key_Down); });
  connect(button9_, &QPushButton::clicked, this, [this] {
    if (source_.IsOpen()) ShowSector(source_.active.lastSector);
  });
  connect(button5_, &QPushButton::clicked, this, &TForm1::GoTo);
  connect(button12_, &QPushButton::clicked, this, &TForm1::Button12Click);
  connect(button11_, &QPushButton::clicked, this, &TForm1::Button11Click);
}

void TForm1::FormCreate() {
  executableFolder_ = ExecutableFolder();
  edit2_->setText(QString::fromStdString(executableFolder_));
  candidates_.clear();
  edit5_->setText(DateText(kDefaultDateFrom));
  edit6_->setText(DateText(kDefaultDateTo));
  settings_.thumbSize = ReadIniInteger(executableFolder_ + kThumbSizeFileName);
  settings_.thumbSpacing = ReadIniInteger(executableFolder_ + kThumbSpacingFileName);
  FillDriveList();
}

void TForm1::FillDriveList() {
  driveComboBox1_->clear();
  for (const BlockDeviceEntry& device : ListBlockDevices())
    driveComboBox1_->addItem(QString::fromStdString(device.DisplayText()), QString::fromStdString(device.path));
}

void TForm1::SetProgressWindows(TForm2* recovery, TForm3* search) {
  recovery_ = recovery;
  search_ = search;
}

void TForm1::ApplyUiTexts() {
  const UiTextTable* table = nullptr;
  const char* fontName = nullptr;
  dllGetFace(&table, &fontName);
  QFont windowFont = font();
  windowFont.setFamily(QString::fromUtf8(fontName));
  setFont(windowFont);
  const std::pair<QWidget*, int> texts[] = {
      {button1_, 2},  {button10_, 3}, {button2_, 4},  {label5_, 60},  {label1_, 5},
      {button5_, 6},  {label9_, 7},   {label2_, 8},   {button6_, 9},  {label7_, 11},
      {label6_, 12},  {label3_, 13},  {button12_, 14}, {button11_, 15}, {speedButton1_, 62},
      {label8_, 66},  {label4_, 72},  {checkBox7_, 73}, {label12_, 78}, {label14_, 80},
      {button7_, 83},
  };
  for (const auto& [widget, slot] : texts) {
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(T(slot));
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(T(slot));
  }
  comboBox3_->clear();
  comboBox3_->addItems({T(67), T(68), T(69)});
  comboBox3_->setCurrentIndex(choices_.reasonItem);
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shownOnce_) {
    shownOnce_ = true;
    FormShow();
  }
}

void TForm1::FormShow() {
  setWindowTitle(dataValues_.captionPrefix.empty()
                     ? T(1)
                     : QString::fromStdString(dataValues_.captionPrefix) + T(75));
  panels_[2]->setText(dataValues_.statusText.empty() ? T(76) : QString::fromStdString(dataValues_.statusText));
  panels_[3]->setText(QString::fromStdString(dataValues_.linkTarget));
  comboBox3_->setCurrentIndex(0);
}

void TForm1::closeEvent(QCloseEvent* event) {
  Button2Click();
  QMainWindow::closeEvent(event);
}

void TForm1::ShowError(int slot) { showMessage_(T(17), T(slot)); }

void TForm1::SetTypeBit(uint32_t bit, bool on) {
  if (on)
    settings_.typeMask |= bit;
  else
    settings_.typeMask &= ~bit;
}

void TForm1::SpeedButton1Click(bool down) {
  setFixedSize(kWidth, down ? kExpandedHeight : kCollapsedHeight);
}

void TForm1::Button6Click() {
  QString preset = edit2_->text();
  if (preset.isEmpty()) preset = QDir::currentPath();
  if (preset.size() > 3 && preset.endsWith('/')) preset.chop(1);
  const QString chosen = QFileDialog::getExistingDirectory(this, QString::fromUtf8(kFolderPickerTitle), preset);
  if (!chosen.isEmpty()) edit2_->setText(chosen);
}

void TForm1::Button7Click() {
  const QString folder = edit2_->text();
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) openUrl_(QUrl::fromLocalFile(folder));
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress &&
      (watched == statusBar() || qobject_cast<QLabel*>(watched))) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* widget = static_cast<QWidget*>(watched);
    const int x = widget->mapTo(statusBar(), mouse->position().toPoint()).x();
    if (widget == statusBar() || widget->parentWidget() == statusBar()) {
      if (x > kLinkClickX && !dataValues_.linkTarget.empty())
        openUrl_(QUrl::fromUserInput(QString::fromStdString(dataValues_.linkTarget)));
      return false;
    }
  }
  if (watched == edit1_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
        key == Qt::Key_Return || key == Qt::Key_Enter) {
      Edit1Key(key);
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::Button1Click() {
  const int index = driveComboBox1_->currentIndex();
  if (index < 0) {
    ShowError(16);
    return;
  }
  OpenDrive(driveComboBox1_->itemData(index).toString(), driveComboBox1_->currentText());
}

void TForm1::OpenDrive(const QString& path, const QString& displayText) {
  Button2Click();
  const OpenOutcome outcome =
      OpenSourcePath(source_, path.toStdString(), true, displayText.toStdString());
  if (outcome.failureSlot) {
    showMessage_(T(17), QString::fromStdString(outcome.Message()));
    return;
  }
  CommonEndOfOpening(outcome, displayText);
}

void TForm1::Button10Click() {
  Button2Click();
  const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), QString::fromUtf8(kImageFilter));
  if (!path.isEmpty()) OpenImageFile(path);
}

void TForm1::OpenImageFile(const QString& path) {
  Button2Click();
  const QString full = QFileInfo(path).absoluteFilePath();
  const OpenOutcome outcome = OpenSourcePath(source_, full.toStdString(), false, full.toStdString());
  if (outcome.failureSlot) {
    showMessage_(T(17), QString::fromStdString(outcome.Message()));
    return;
  }
  CommonEndOfOpening(outcome, full);
}

void TForm1::CommonEndOfOpening(const OpenOutcome& outcome, const QString& displayName) {
  ChoicesAfterOpen(source_, outcome.recognised, choices_);
  SyncGeometryLists();
  edit3_->setText("0");
  edit4_->setText(QString::number(source_.active.lastSector));
  panels_[1]->setText(T(18) + QString::number(source_.active.lastSector + 1));
  ShowSector(0);
  source_.displayName = displayName.toStdString();
  memo1_->setEnabled(true);
  edit1_->setEnabled(true);
  button5_->setEnabled(true);
  groupBox1_->show();
  if (outcome.bootSectorDoesNotFit)
    showMessage_(T(45), QString::fromUtf8(StatusMessage(StatusText::BootSectorImplausible)));
}

void TForm1::SyncGeometryLists() {
  comboBox3_->setCurrentIndex(choices_.reasonItem);
  comboBox2_->setCurrentIndex(choices_.fsItem);
  comboBox1_->setCurrentIndex(choices_.clusterItem);
  comboBox2_->setEnabled(choices_.listsEnabled);
  comboBox1_->setEnabled(choices_.listsEnabled);
}

void TForm1::Button2Click() {
  if (source_.IsOpen()) CloseSource(source_);
  memo1_->clear();
  SetViewerEnabled(false);
  memo1_->setEnabled(false);
  edit1_->setEnabled(false);
  button5_->setEnabled(false);
  groupBox1_->hide();
}

void TForm1::SetViewerEnabled(bool enabled) {
  for (QPushButton* b : {button8_, button3_, button4_, button9_}) b->setEnabled(enabled);
}

void TForm1::ComboBox3Click(int item) {
  if (const int refused = ChooseReason(source_, choices_, item)) ShowError(refused);
  SyncGeometryLists();
}

void TForm1::ComboBox2Click(int item) {
  ChooseFileSystem(source_, choices_, item);
  SyncGeometryLists();
}

void TForm1::ComboBox1Click(int item) { ChooseClusterSize(source_, choices_, item, true); }

bool TForm1::ShowSector(int64_t n) {
  std::vector<std::string> lines;
  if (!source_.IsOpen() || !ReadSectorDump(source_, n, lines)) return false;
  QStringList text;
  for (const std::string& line : lines) text << QString::fromStdString(line);
  memo1_->setUpdatesEnabled(false);
  memo1_->setPlainText(text.join('\n'));
  memo1_->setUpdatesEnabled(true);
  currentSector_ = n;
  edit1_->setText(QString::number(n));
  button3_->setEnabled(n > 0);
  button8_->setEnabled(n > 0);
  button4_->setEnabled(n < source_.active.lastSector);
  button9_->setEnabled(n < source_.active.lastSector);
  return true;
}

void TForm1::Edit1Key(int key) {
  if (!source_.IsOpen()) return;
  const int64_t last = source_.active.lastSector;
  switch (key) {
    case Qt::Key_Up:
      if (currentSector_ > 0) ShowSector(currentSector_ - 1);
      break;
    case Qt::Key_Down:
      if (currentSector_ < last) ShowSector(currentSector_ + 1);
      break;
    case Qt::Key_PageDown:
      if (currentSector_ < last) ShowSector(std::min(currentSector_ + 10, last));
      break;
    case Qt::Key_PageUp:
      if (currentSector_ > 0) ShowSector(std::max<int64_t>(currentSector_ - 10, 0));
      break;
    default:
      GoTo();
  }
}

void TForm1::GoTo() {
  if (!source_.IsOpen()) return;
  const int64_t n = ParseSectorNumber(edit1_->text().toStdString());
  if (n >= 0 && n <= source_.active.lastSector)
    ShowSector(n);
  else
    ShowError(19);
}

namespace {

// The system's short date format, but with four-digit years: "12/31/99"
// would read back as 1999 and silently drop every photo taken since.
QString ShortDateFormat() {
  QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
  if (!format.contains("yyyy")) format.replace("yy", "yyyy");
  return format;
}

}  // namespace

QString TForm1::DateText(double value) {
  return QLocale::system().toString(QDate(1899, 12, 30).addDays(static_cast<qint64>(value)),
                                    ShortDateFormat());
}

double TForm1::ParseDateText(const QString& text, double emptyValue) {
  if (text.trimmed().isEmpty()) return emptyValue;
  const QDate date = QLocale::system().toDate(text.trimmed(), ShortDateFormat());
  if (!date.isValid()) return kBadDate;
  return static_cast<double>(QDate(1899, 12, 30).daysTo(date));
}

}  // namespace snapsalvage

namespace snapsalvage {

void TForm1::Button12Click() {
  if (!source_.IsOpen() || !recovery_ || !search_) return;
  ScanRequest request;
  request.typeMask = settings_.typeMask;
  request.outputFolder = edit2_->text().toStdString();
  request.dateFrom = ParseDateText(edit5_->text(), kNoTime);
  request.dateTo = ParseDateText(edit6_->text(), kOpenEndDate);
  request.includeUndated = checkBox7_->isChecked();
  request.firstSectorText = edit3_->text().trimmed().toStdString();
  request.lastSectorText = edit4_->text().trimmed().toStdString();
  const ScanCheck check = CheckScanRequest(request, source_, choices_, settings_);
  if (!check.ok) {
    // The two date messages are plain boxes without the error caption.
    showMessage_(check.slot ? T(17) : QString(), QString::fromStdString(check.Message()));
    QLineEdit* focus = check.focus == ScanField::OutputFolder ? edit2_
                       : check.focus == ScanField::DateFrom   ? edit5_
                       : check.focus == ScanField::DateTo     ? edit6_
                                                              : nullptr;
    if (focus) focus->setFocus();
    return;
  }
  OutputFolderLock folderLock;
  std::string holder;
  if (!folderLock.Acquire(settings_.outputFolder, holder)) {
    showMessage_(T(17), QString::fromUtf8(StatusMessage(StatusText::FolderInUse)) +
                            QString::fromStdString(holder));
    edit2_->setFocus();
    return;
  }
  hide();
  ScanControl control;
  WindowProgress progress(recovery_, search_, control);
  const ScanSummary summary = RunScan(source_, settings_, candidates_, progress, control);
  RescueReport report = MakeRescueReport(summary, source_, settings_);
  std::string failedReport, why;
  const bool reported = WriteRescueReport(report, failedReport, why);
  const QString end = QString::fromStdString(ScanEndText(summary));
  showMessage_(T(29), end);
  if (!reported)
    showMessage_(T(17), QString::fromUtf8(StatusMessage(StatusText::ReportNotWritten)) +
                            QString::fromStdString(failedReport + ": " + why));
  auto* results = new ResultsWindow(std::move(report), this);
  results->setAttribute(Qt::WA_DeleteOnClose);
  results->show();
  panels_[0]->setText(end.section('\n', 0, 0));
  show();
}

void TForm1::Button11Click() {
  if (!source_.IsOpen()) return;
  if (const int slot = CheckBackupRange(source_, edit3_->text().trimmed().toStdString(),
                                        edit4_->text().trimmed().toStdString(), settings_)) {
    ShowError(slot);
    return;
  }
  QFileDialog dialog(this, QString(), QString(), QString::fromUtf8("磁盘映像文件 (*.img)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("img");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  BackupTo(dialog.selectedFiles().front());
}

void TForm1::BackupTo(const QString& targetPath) {
  if (!source_.IsOpen() || !search_ || !recovery_) return;
  if (CheckBackupRange(source_, edit3_->text().trimmed().toStdString(),
                       edit4_->text().trimmed().toStdString(), settings_)) {
    ShowError(35);
    return;
  }
  const std::string target = QFileInfo(targetPath).absoluteFilePath().toStdString();
  if (IsBackupTargetOnSource(source_, target)) {
    ShowError(36);
    return;
  }
  hide();
  ScanControl control;
  WindowProgress progress(recovery_, search_, control);
  // The save dialog asked before an existing file is replaced.
  const BackupOutcome outcome = BackupToImage(source_, settings_, target, true, progress, control);
  switch (outcome.result) {
    case BackupResult::Cancelled:
      if (askQuestion_(T(45), T(44))) QFile::remove(QString::fromStdString(target));
      break;
    case BackupResult::FinishedBadSectors: showMessage_(T(45), T(46)); break;
    case BackupResult::Finished: showMessage_(T(45), T(47)); break;
    case BackupResult::NoSpace:
    case BackupResult::CannotCreate:
      showMessage_(T(17), QString::fromStdString(BackupFailureText(outcome)));
      break;
    case BackupResult::WriteFailed: ShowError(kBackupWriteFailedSlot); break;
  }
  show();
}

}  // namespace snapsalvage
