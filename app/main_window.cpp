/*
 * Builds and runs the main window of a photo-rescue program. It has a source row for picking a
 * drive or image file, a rescue group (type boxes, output folder, geometry lists, date and sector
 * limits), a sector viewer and a four-panel status bar. Opening a source by button, shortcut or
 * drop first closes the last one, offers its partitions, then fills the geometry choices, range
 * fields and viewer and shows the rescue group; closing reverses this. Rescue and backup hide the
 * window, report progress through the two windows given to SetProgressWindows, then bring it back
 * where it stood. Boxes, questions, links and the partition choice all go through the function
 * members set in the constructor.
 */
#include "app/main_window.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHelpEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <iterator>

#include "app/progress_windows.h"
#include "app/results_window.h"
#include "app/window_progress.h"
#include "app/window_texts.h"
#include "operations/backup.h"
#include "operations/rescue_report.h"
#include "scan/output_folder_lock.h"
#include "scan/validator_process.h"
#include "settings/type_choices.h"
#include "source/block_devices.h"
#include "source/partition_table.h"
#include "source/sector_dump.h"
#include "source/volume_geometry.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {

// Fixed window width; the window never resizes sideways.
constexpr int kWidth = 870;
// Height with the sector viewer folded away; the viewer's controls sit below this line.
constexpr int kCollapsedHeight = 292;
// Expanded height for a 190-pixel viewer; BuildSectorViewer adds whatever extra height the dump
// font needs.
constexpr int kExpandedHeight = 516;
constexpr int kStatusHeight = 22;
// Widths of the four status panels: 0 holds the output note or the last rescue's first line, 1 the
// sector count, 2 the greeting or status text, 3 the link.
constexpr int kPanelWidths[4] = {136, 152, 312, 250};
// A press on the status bar further right than this, in bar coordinates, opens the link target.
constexpr int kLinkClickX = 650;
// The sector viewer shows a whole 512-byte sector: its header line and 16
// lines of 32 bytes.
constexpr int kDumpLinesShown = 17;
// A message box is never narrower than this, so that a short message does
// not leave a title bar too short for its caption.
constexpr int kMinimumBoxWidth = 280;
// How often the drive list looks for cards come and gone.
constexpr int kDriveWatchMilliseconds = 2000;

// Creates a child widget that its parent owns, with an object name and a fixed place and size,
// because the whole window is laid out by hand.
template <typename Widget>
Widget* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* widget = new Widget(parent);
  widget->setObjectName(name);
  widget->setGeometry(x, y, w, h);
  return widget;
}

// A check box whose caption, where its fixed place is too narrow for the
// font at hand, ends in an ellipsis rather than being cut mid-letter, and is
// shown whole on hover.
class ElidingCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  // Paints as a normal check box, but first swaps the caption for one elided to the width the
  // style gives the contents, so a long caption ends in an ellipsis.
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = fontMetrics().elidedText(text(), Qt::ElideRight, CaptionRoom(option));
    painter.drawControl(QStyle::CE_CheckBox, option);
  }

  // A check box with a tooltip of its own shows it as usual; only one without a tooltip gets the
  // whole caption here.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
      QStyleOptionButton option;
      initStyleOption(&option);
      // The tooltip appears only when the full caption is wider than its room; otherwise any open
      // tooltip is hidden.
      if (fontMetrics().horizontalAdvance(text()) > CaptionRoom(option))
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
      else
        QToolTip::hideText();
      // The tooltip event is consumed either way, so the base class never shows an empty tip.
      return true;
    }
    return QCheckBox::event(event);
  }

 private:
  // Room for the caption: the width of the style's contents rectangle, which excludes the
  // indicator.
  int CaptionRoom(const QStyleOptionButton& option) const {
    return style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this).width();
  }
};

// Where each type box sits in its row, in kTypeChoices order: a format
// added to the table needs its place here too. The RAW box gave up the end
// of its room to the boxes of the extended rules' formats.
struct TypeBoxPlace {
  int x, width;
};
// The box at x 496 is the widest; its room ends at 725, just before the box at 731.
constexpr TypeBoxPlace kTypeBoxPlaces[] = {{112, 52}, {166, 52},  {220, 56}, {278, 56},
                                           {336, 56}, {496, 229}, {731, 54}, {787, 59}};
// Fails the build when kTypeChoices and this table differ in length, since both are indexed by the
// same i.
static_assert(std::size(kTypeBoxPlaces) == kTypeChoices.size(),
              "every type box needs its place in the row");
constexpr int kTypeRowY = 16;
// When a box is the last one shown, it is stretched to here; e.g. the box at 496 becomes 846 - 496
// = 350 wide.
constexpr int kTypeRowEnd = 846;  // where the group's right margin begins
constexpr int kTypeRowHeight = 22;
// The first box placed right of this x is made after the label; with the table above, that is the
// sixth box, at 496.
constexpr int kMoreTypesLabelX = 404;  // heads the boxes right of it

// A dump line is 117 characters; where Courier New is missing its metric
// twin, then any fixed-pitch font, stands in: at 9 points where the font
// allows, smaller where the stand-in runs wider, so that a whole line fits
// in `room` pixels without scrolling sideways.
QFont DumpFont(int room) {
  // The family list is tried in order, and the monospace hint covers the case where none of them
  // is installed.
  QFont fixed;
  fixed.setFamilies({"Courier New", "Liberation Mono", "DejaVu Sans Mono"});
  fixed.setPointSize(9);
  fixed.setStyleHint(QFont::Monospace);
  fixed.setFixedPitch(true);
  // Shrinks in half-point steps and never goes below 6 points. If 117 zeros measure 900 pixels at
  // 9 points and the room is 830, the loop goes on to 8.5, then 8, and so on until the line fits.
  while (fixed.pointSizeF() > 6 && QFontMetrics(fixed).horizontalAdvance(QString(117, '0')) > room)
    fixed.setPointSizeF(fixed.pointSizeF() - 0.5);
  return fixed;
}

// Every image file an open dialog offers: "*.img" first as it always was,
// the common extensions of disk images, then anything.
QString ImageFileFilters() {
  // The order is the order the dialog offers them; the first filter is preselected.
  return S(StatusText::ImageFilesFilter) + ";;" + S(StatusText::CommonImagesFilter) + ";;" +
         S(StatusText::AllFilesFilter);
}

// Every message of the window goes through here, so each gets its icon from BoxIconFor.
void ShowMessageBox(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(MainWindow::BoxIconFor(caption, text), caption, text, QMessageBox::Ok, parent);
  // A spacer of minimum width in a new bottom row that spans every column. It forces the box to at
  // least kMinimumBoxWidth without moving the text or buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(kMinimumBoxWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  box.exec();
}

// Where no desktop launcher answers, the freedesktop one may.
void OpenWithDesktop(const QUrl& url) {
  // xdg-open gets a local path for a file URL and the full URL text otherwise; its own success is
  // not checked.
  if (!QDesktopServices::openUrl(url))
    QProcess::startDetached("xdg-open", {url.isLocalFile() ? url.toLocalFile() : url.toString()});
}

// A drive list that reads the devices again as it drops down.
class DriveComboBox : public QComboBox {
 public:
  DriveComboBox(QWidget* parent, std::function<void()> beforePopup)
      : QComboBox(parent), beforePopup_(std::move(beforePopup)) {}
  // Reads the devices again just before the list opens, so a card inserted since the last timer
  // tick is already listed.
  void showPopup() override {
    beforePopup_();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> beforePopup_;
};

// Whether the output field names a folder, however its trailing '/' is typed.
bool SameFolder(const QString& a, const std::string& b) {
  // cleanPath drops a trailing '/', so "/a/b/" and "/a/b" match. An empty b never matches, so an
  // empty picturesOutput_ means "no Pictures default".
  return !b.empty() && QDir::cleanPath(a) == QDir::cleanPath(QString::fromStdString(b));
}

}  // namespace

// The four function members below hold every dialog the window opens for messages, questions,
// links and the partition choice; other code calls these members, not the dialogs.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("TForm1");
  showMessage_ = [this](const QString& caption, const QString& text) {
    ShowMessageBox(this, caption, text);
  };
  askQuestion_ = [this](const QString& caption, const QString& text) {
    return QMessageBox::question(this, caption, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  };
  openUrl_ = OpenWithDesktop;
  // Returns the index of the chosen item, 0 being the first entry, or -1 when the dialog is
  // cancelled.
  choosePartition_ = [this](const QString& caption, const QString& text, const QStringList& items) {
    bool ok = false;
    const QString item = QInputDialog::getItem(this, caption, text, items, 0, false, &ok);
    return ok ? static_cast<int>(items.indexOf(item)) : -1;
  };
  // Controls must exist before LoadInitialValues writes the output folder, dates and drive list
  // into them.
  BuildControls();
  LoadInitialValues();
}

MainWindow::~MainWindow() = default;

// Picks a box icon from the caption and text alone. The error caption gives Critical; the clean
// backup text gives Information; any other caption except the finished one gives Warning.
QMessageBox::Icon MainWindow::BoxIconFor(const QString& caption, const QString& text) {
  if (caption == T(UiSlot::ErrorCaption)) return QMessageBox::Critical;
  // A rescue's end, or a backup that finished without trouble, is news,
  // not an error; a count of unreadable sectors or of files not written
  // after the end is a warning. The count of raw previews is news too.
  if (text == T(UiSlot::BackupFinished)) return QMessageBox::Information;
  if (caption != T(UiSlot::FinishedCaption)) return QMessageBox::Warning;
  // For a finished rescue, the first line is the summary and is skipped; the box stays Information
  // only while every later line starts with the previews text. A text of "summary\nanything else"
  // gives Warning.
  const QString previews = QString::fromUtf8(StatusMessage(StatusText::PreviewsBeside));
  const QStringList lines = text.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i)
    if (!lines[i].startsWith(previews)) return QMessageBox::Warning;
  return QMessageBox::Information;
}

// Builds the whole widget tree in reading order and starts collapsed, with the rescue group hidden
// until a source is opened.
void MainWindow::BuildControls() {
  auto* client = new QWidget(this);
  setCentralWidget(client);
  // Without CustomizeWindowHint the window manager is free to add a
  // maximise button, which a window of fixed size has no use for.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setAcceptDrops(true);
  BuildSourceRow(client);
  // The rescue group is the parent of the type, output, geometry and limit rows, so hiding it
  // hides all of them at once.
  rescueGroup_ = Make<QGroupBox>(client, "GroupBox1", 8, 64, 854, 178);
  BuildTypeRow(rescueGroup_);
  BuildOutputRow(rescueGroup_);
  BuildGeometryRow(rescueGroup_);
  BuildLimitRows(rescueGroup_);
  BuildSectorViewer(client);
  BuildStatusBar();
  rescueGroup_->hide();
  setFixedSize(kWidth, kCollapsedHeight);
  // Shortcuts are made after the controls because their actions use the rescue group.
  BuildShortcuts();
  // Cards come and go while the window is open.
  auto* driveWatch = new QTimer(this);
  connect(driveWatch, &QTimer::timeout, this, [this] {
    // Skipped while the window is hidden (during work) or while the list is dropped down, so the
    // items never change under the user's pointer.
    if (isVisible() && !driveList_->view()->isVisible()) RefreshDriveList();
  });
  driveWatch->start(kDriveWatchMilliseconds);
}

void MainWindow::BuildShortcuts() {
  // Each QShortcut is a child of the window and lives as long as it does.
  const auto shortcut = [this](QKeySequence keys, auto action) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, action);
  };
  shortcut(QKeySequence::Open, [this] { OnOpenImageFile(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_D), [this] { OnOpenDrive(); });
  shortcut(QKeySequence::Close, [this] { OnCloseSource(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
    // Rescue and backup only work while the rescue group shows, that is, while a source is open.
    if (rescueGroup_->isVisible()) OnStartRescue();
  });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_B), [this] {
    if (rescueGroup_->isVisible()) OnBackup();
  });
  shortcut(QKeySequence::Refresh, [this] { RefreshDriveList(); });
}

void MainWindow::BuildSourceRow(QWidget* client) {
  stepsLabel_ = Make<QLabel>(client, "Label5", 10, 6, 850, 20);
  driveLabel_ = Make<QLabel>(client, "Label12", 10, 34, 130, 24);
  // Hands the list a callback so it refreshes itself just before it drops down.
  driveList_ = new DriveComboBox(client, [this] { RefreshDriveList(); });
  driveList_->setObjectName("DriveComboBox1");
  driveList_->setGeometry(140, 34, 360, 24);
  openDriveButton_ = Make<QPushButton>(client, "Button1", 510, 33, 110, 26);
  openImageButton_ = Make<QPushButton>(client, "Button10", 626, 33, 130, 26);
  closeSourceButton_ = Make<QPushButton>(client, "Button2", 762, 33, 98, 26);
  connect(openDriveButton_, &QPushButton::clicked, this, &MainWindow::OnOpenDrive);
  connect(openImageButton_, &QPushButton::clicked, this, &MainWindow::OnOpenImageFile);
  connect(closeSourceButton_, &QPushButton::clicked, this, &MainWindow::OnCloseSource);
}

// Makes one box per entry of kTypeChoices, with the "more types" label placed in between, then
// lets the current rules hide or disable boxes.
void MainWindow::BuildTypeRow(QWidget* group) {
  basicTypesLabel_ = Make<QLabel>(group, "Label9", 10, kTypeRowY, 100, kTypeRowHeight);
  // Cleared here so the loop can tell whether it has made the label yet.
  moreTypesLabel_ = nullptr;
  const auto makeMoreTypesLabel = [&] {
    moreTypesLabel_ =
        Make<QLabel>(group, "Label14", kMoreTypesLabelX, kTypeRowY, 90, kTypeRowHeight);
  };
  for (size_t i = 0; i < kTypeChoices.size(); ++i) {
    const TypeChoice& choice = kTypeChoices[i];
    const TypeBoxPlace place = kTypeBoxPlaces[i];
    // Made in reading order, so that the label keeps its place among the
    // row's widgets, between the boxes left and right of it.
    if (!moreTypesLabel_ && place.x > kMoreTypesLabelX) makeMoreTypesLabel();
    // The object name comes from the choice table, not from a name made here.
    auto* box = Make<ElidingCheckBox>(group, choice.boxName, place.x, kTypeRowY, place.width,
                                      kTypeRowHeight);
    box->setText(QString::fromUtf8(choice.label));
    // Ticked before it is connected: the settings start with the same choice.
    box->setChecked(choice.chosenByDefault);
    // A box the rules leave unusable can still be ticked from code; that
    // chooses nothing.
    connect(box, &QCheckBox::toggled, this, [this, choice = &choice](bool on) {
      if (Selectable(*choice, rules_)) SetTypeBit(choice->bit, on);
    });
    typeBoxes_[i] = box;
  }
  // If no box lies right of the label's x, the label is still made, after all the boxes.
  if (!moreTypesLabel_) makeMoreTypesLabel();
  // Applied at once, so boxes the starting rules hide or forbid are unticked and their bits are
  // cleared before the user sees them.
  ApplyRules(rules_);
}

void MainWindow::BuildOutputRow(QWidget* group) {
  outputFolderLabel_ = Make<QLabel>(group, "Label2", 10, 46, 100, 24);
  outputFolderEdit_ = Make<QLineEdit>(group, "Edit2", 112, 46, 540, 24);
  browseOutputButton_ = Make<QPushButton>(group, "Button6", 658, 45, 90, 26);
  viewOutputButton_ = Make<QPushButton>(group, "Button7", 752, 45, 94, 26);
  connect(browseOutputButton_, &QPushButton::clicked, this, &MainWindow::OnBrowseOutputFolder);
  connect(viewOutputButton_, &QPushButton::clicked, this, &MainWindow::OnViewOutputFolder);
}

void MainWindow::BuildGeometryRow(QWidget* group) {
  reasonLabel_ = Make<QLabel>(group, "Label8", 10, 78, 100, 24);
  reasonList_ = Make<QComboBox>(group, "ComboBox3", 112, 78, 190, 24);
  fileSystemLabel_ = Make<QLabel>(group, "Label7", 316, 78, 150, 24);
  fileSystemList_ = Make<QComboBox>(group, "ComboBox2", 466, 78, 96, 24);
  clusterSizeLabel_ = Make<QLabel>(group, "Label6", 578, 78, 100, 24);
  clusterSizeList_ = Make<QComboBox>(group, "ComboBox1", 680, 78, 80, 24);
  // The order of these lists is the item order the choices use for fsItem and clusterItem.
  for (const char* fs : kFileSystemNames) fileSystemList_->addItem(fs);
  for (const char* size : kClusterSizeNames) clusterSizeList_->addItem(size);
  // activated fires for the user's choice only: setting an item from code
  // never runs a list's handler.
  connect(reasonList_, &QComboBox::activated, this, &MainWindow::OnReasonChosen);
  connect(fileSystemList_, &QComboBox::activated, this, &MainWindow::OnFileSystemChosen);
  connect(clusterSizeList_, &QComboBox::activated, this, &MainWindow::OnClusterSizeChosen);
}

void MainWindow::BuildLimitRows(QWidget* group) {
  photoTimeLabel_ = Make<QLabel>(group, "Label4", 10, 110, 100, 24);
  dateFromEdit_ = Make<QLineEdit>(group, "Edit5", 112, 110, 110, 24);
  Make<QLabel>(group, "DateDash", 226, 110, 12, 24)->setText("-");
  dateToEdit_ = Make<QLineEdit>(group, "Edit6", 240, 110, 110, 24);
  undatedBox_ = Make<ElidingCheckBox>(group, "CheckBox7", 366, 110, 306, 24);
  undatedBox_->setChecked(true);
  extendedBox_ = Make<ElidingCheckBox>(group, "chkExtended", 676, 110, 170, 24);
  rangeLabel_ = Make<QLabel>(group, "Label3", 10, 142, 100, 24);
  firstSectorEdit_ = Make<QLineEdit>(group, "Edit3", 112, 142, 130, 24);
  Make<QLabel>(group, "RangeDash", 246, 142, 12, 24)->setText("-");
  lastSectorEdit_ = Make<QLineEdit>(group, "Edit4", 260, 142, 130, 24);
  rescueButton_ = Make<QPushButton>(group, "Button12", 556, 138, 140, 30);
  backupButton_ = Make<QPushButton>(group, "Button11", 702, 138, 144, 30);
  // Trims a date field once editing ends, so stray spaces are gone before ParseDateText reads the
  // field.
  for (QLineEdit* date : {dateFromEdit_, dateToEdit_})
    connect(date, &QLineEdit::editingFinished, this,
            [date] { date->setText(date->text().trimmed()); });
  // Unticked means the classic rules; either way ApplyRules clears types that the new rules leave
  // unusable.
  connect(extendedBox_, &QCheckBox::toggled, this,
          [this](bool on) { ApplyRules(on ? RuleSet::Extended : RuleSet::Classic); });
  connect(rescueButton_, &QPushButton::clicked, this, &MainWindow::OnStartRescue);
  connect(backupButton_, &QPushButton::clicked, this, &MainWindow::OnBackup);
}

// Builds the hex viewer and its navigation row; the row's height depends on the font the dump
// gets.
void MainWindow::BuildSectorViewer(QWidget* client) {
  moreButton_ = Make<QPushButton>(client, "SpeedButton1", 770, 246, 92, 22);
  // Checkable, so its toggled state decides the expanded or collapsed window height in
  // OnMoreToggled.
  moreButton_->setCheckable(true);
  sectorView_ = Make<QPlainTextEdit>(client, "Memo1", 4, 272, 862, 190);
  sectorView_->setReadOnly(true);
  sectorView_->document()->setDocumentMargin(2);
  sectorView_->setLineWrapMode(QPlainTextEdit::NoWrap);
  sectorView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The dump's room is the viewer width less the vertical scroll bar and 12 pixels of margins.
  sectorView_->setFont(
      DumpFont(sectorView_->width() - sectorView_->verticalScrollBar()->sizeHint().width() - 12));
  // Tall enough for a whole sector in the font it got, never shorter than
  // it was laid out.
  const int dumpHeight = std::max(
      sectorView_->height(), QFontMetrics(sectorView_->font()).lineSpacing() * kDumpLinesShown +
                                 2 * (sectorView_->frameWidth() + 2) + 8);
  // Only the height changes. With a 14-pixel line spacing and a 1-pixel frame, this is 14 * 17 + 2
  // * 3 + 8 = 252, taller than 190.
  sectorView_->resize(sectorView_->width(), dumpHeight);
  // The navigation row sits 4 pixels below the viewer; in the example above, at 272 + 252 + 4 =
  // 528.
  const int rowY = 272 + dumpHeight + 4;
  // Expanded height grows by what the viewer grew by: 516 + (252 - 190) = 578 in the example.
  expandedHeight_ = kExpandedHeight + (dumpHeight - 190);
  firstSectorButton_ = Make<QPushButton>(client, "Button8", 8, rowY, 40, 24);
  previousSectorButton_ = Make<QPushButton>(client, "Button3", 50, rowY, 40, 24);
  nextSectorButton_ = Make<QPushButton>(client, "Button4", 92, rowY, 40, 24);
  lastSectorButton_ = Make<QPushButton>(client, "Button9", 134, rowY, 40, 24);
  firstSectorButton_->setText("|<");
  previousSectorButton_->setText("<");
  nextSectorButton_->setText(">");
  lastSectorButton_->setText(">|");
  sectorLabel_ = Make<QLabel>(client, "Label1", 190, rowY, 60, 24);
  sectorEdit_ = Make<QLineEdit>(client, "Edit1", 252, rowY, 150, 24);
  goToButton_ = Make<QPushButton>(client, "Button5", 408, rowY - 1, 80, 26);
  // Lets eventFilter take arrow, page and Enter keys from the sector field before the line edit
  // does.
  sectorEdit_->installEventFilter(this);
  // Until a source is opened, every viewer control starts disabled; FinishOpening enables the
  // viewer, field and Go To button, and ShowSector enables the four step buttons.
  SetViewerEnabled(false);
  sectorEdit_->setEnabled(false);
  goToButton_->setEnabled(false);
  sectorView_->setEnabled(false);

  connect(moreButton_, &QPushButton::toggled, this, &MainWindow::OnMoreToggled);
  connect(firstSectorButton_, &QPushButton::clicked, this, [this] {
    // The end buttons check for a source again, since ShowSector of the last sector reads
    // source_.active.
    if (source_.IsOpen()) ShowSector(0);
  });
  connect(previousSectorButton_, &QPushButton::clicked, this, [this] { OnSectorKey(Qt::Key_Up); });
  connect(nextSectorButton_, &QPushButton::clicked, this, [this] { OnSectorKey(Qt::Key_Down); });
  connect(lastSectorButton_, &QPushButton::clicked, this, [this] {
    if (source_.IsOpen()) ShowSector(source_.active.lastSector);
  });
  connect(goToButton_, &QPushButton::clicked, this, &MainWindow::GoTo);
}

// Four fixed-width panels; the status bar has no size grip because the window has a fixed size.
void MainWindow::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar1");
  bar->setSizeGripEnabled(false);
  bar->setFixedHeight(kStatusHeight);
  for (int i = 0; i < 4; ++i) {
    statusPanels_[i] = new QLabel(bar);
    statusPanels_[i]->setObjectName(QString("Panel%1").arg(i));
    statusPanels_[i]->setFixedWidth(kPanelWidths[i]);
    bar->addWidget(statusPanels_[i]);
  }
  // A click on the bar right of kLinkClickX opens the link.
  bar->installEventFilter(this);
  // Installed on each panel too: a press on a panel reaches the panel, not the bar.
  for (QLabel* panel : statusPanels_) panel->installEventFilter(this);
}

// Runs once from the constructor: output folder, dates, thumbnail settings and the drive list.
void MainWindow::LoadInitialValues() {
  executableFolder_ = ExecutableFolder();
  const std::string output = DefaultOutputFolder(
      executableFolder_,
      QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString());
  // If the default output is the executable's own folder, picturesOutput_ stays empty and no
  // Pictures note or folder creation ever applies.
  picturesOutput_ = output == executableFolder_ ? std::string() : output;
  outputFolderEdit_->setText(QString::fromStdString(output));
  if (!picturesOutput_.empty())
    outputFolderEdit_->setToolTip(S(StatusText::OutputInPicturesNote) +
                                  QString::fromStdString(picturesOutput_));
  ShowOutputNote();
  // No candidates are carried into the first scan.
  candidates_.clear();
  dateFromEdit_->setText(DateText(kDefaultDateFrom));
  dateToEdit_->setText(DateText(kDefaultDateTo));
  const std::string dataFolder = DataFolder();
  // The thumbnail size and spacing are read from the data folder.
  settings_.thumbSize = ReadIniInteger(dataFolder + kThumbSizeFileName);
  settings_.thumbSpacing = ReadIniInteger(dataFolder + kThumbSpacingFileName);
  FillDriveList();
}

// Panel 0 says the output is in Pictures only while the field still names that default, with its
// tooltip giving the full path.
void MainWindow::ShowOutputNote() {
  if (SameFolder(outputFolderEdit_->text(), picturesOutput_)) {
    statusPanels_[0]->setText(S(StatusText::OutputInPictures));
    statusPanels_[0]->setToolTip(outputFolderEdit_->toolTip());
  } else {
    statusPanels_[0]->clear();
    statusPanels_[0]->setToolTip(QString());
  }
}

void MainWindow::FillDriveList() {
  driveList_->clear();
  for (const BlockDeviceEntry& device : ListBlockDevices())
    driveList_->addItem(QString::fromStdString(device.DisplayText()),
                        QString::fromStdString(device.path));
}

// Rebuilds the list only when the devices' texts or paths differ in count, order or content, so an
// unchanged list keeps its index and never flickers.
void MainWindow::RefreshDriveList() {
  const std::vector<BlockDeviceEntry> devices = ListBlockDevices();
  bool same = static_cast<int>(devices.size()) == driveList_->count();
  for (size_t i = 0; same && i < devices.size(); ++i)
    same = driveList_->itemText(static_cast<int>(i)) ==
               QString::fromStdString(devices[i].DisplayText()) &&
           driveList_->itemData(static_cast<int>(i)).toString() ==
               QString::fromStdString(devices[i].path);
  if (same) return;
  // The choice is remembered by device path, not by index, since a new card can shift the items.
  const QString chosen = driveList_->currentData().toString();
  driveList_->clear();
  for (const BlockDeviceEntry& device : devices)
    driveList_->addItem(QString::fromStdString(device.DisplayText()),
                        QString::fromStdString(device.path));
  const int again = driveList_->findData(chosen);
  // If the chosen device is gone, the index QComboBox set when the first item was added is kept.
  if (again >= 0) driveList_->setCurrentIndex(again);
}

// Both windows must be set before a rescue or backup: OnStartRescue and BackupTo return at once
// while either is null.
void MainWindow::SetProgressWindows(RecoveryProgressWindow* recovery,
                                    SearchProgressWindow* search) {
  recovery_ = recovery;
  search_ = search;
}

// Sets the window font and every caption from the UI text table; it can be called again to change
// the texts.
void MainWindow::ApplyUiTexts() {
  const UiTextTable* table = nullptr;
  const char* fontName = nullptr;
  dllGetFace(&table, &fontName);
  QFont windowFont = font();
  // Only the family changes; the point size stays that of the window's font.
  windowFont.setFamily(QString::fromUtf8(fontName));
  setFont(windowFont);
  const std::pair<QWidget*, UiSlot> texts[] = {
      {openDriveButton_, UiSlot::OpenDriveButton},
      {openImageButton_, UiSlot::OpenImageButton},
      {closeSourceButton_, UiSlot::CloseSourceButton},
      {stepsLabel_, UiSlot::SimpleSteps},
      {sectorLabel_, UiSlot::SectorViewerLabel},
      {goToButton_, UiSlot::GoToSectorButton},
      {basicTypesLabel_, UiSlot::BasicTypesLabel},
      {outputFolderLabel_, UiSlot::OutputFolderLabel},
      {browseOutputButton_, UiSlot::BrowseOutputButton},
      {fileSystemLabel_, UiSlot::FileSystemLabel},
      {clusterSizeLabel_, UiSlot::ClusterSizeLabel},
      {rangeLabel_, UiSlot::ScanRangeLabel},
      {rescueButton_, UiSlot::StartRescueButton},
      {backupButton_, UiSlot::BackupButton},
      {moreButton_, UiSlot::MoreButton},
      {reasonLabel_, UiSlot::ReasonLabel},
      {photoTimeLabel_, UiSlot::PhotoTimeLabel},
      {undatedBox_, UiSlot::UndatedPhotosBox},
      {driveLabel_, UiSlot::DriveLabel},
      {moreTypesLabel_, UiSlot::MoreTypesLabel},
      {viewOutputButton_, UiSlot::ViewFolderButton},
  };
  for (const auto& [widget, slot] : texts) {
    // A check box is a QAbstractButton, so undatedBox_ takes the second branch.
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(T(slot));
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(T(slot));
  }
  extendedBox_->setText(QString::fromUtf8(StatusMessage(StatusText::ExtendedRulesBox)));
  // Clearing the list loses its index, so it is restored from the choices right after.
  reasonList_->clear();
  reasonList_->addItems(
      {T(UiSlot::ReasonDeleted), T(UiSlot::ReasonFormatted), T(UiSlot::ReasonRepartitioned)});
  reasonList_->setCurrentIndex(choices_.reasonItem);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Runs OnFirstShow once only: ShowAfterWork shows the window again after every rescue and
  // backup, and must not reset the title or status.
  if (!shownOnce_) {
    shownOnce_ = true;
    OnFirstShow();
  }
}

// With a caption prefix from the data, the title is that prefix plus the version text; otherwise
// it is the plain program title.
void MainWindow::ShowTitle() {
  const QString title =
      dataValues_.captionPrefix.empty()
          ? T(UiSlot::ProgramTitle)
          : QString::fromStdString(dataValues_.captionPrefix) + T(UiSlot::VersionNumber);
  // Which source is open, so that a rescue never starts from the wrong one.
  setWindowTitle(source_.IsOpen() && !source_.displayName.empty()
                     ? QString::fromStdString(source_.displayName) + " - " + title
                     : title);
}

void MainWindow::OnFirstShow() {
  ShowTitle();
  statusPanels_[2]->setText(dataValues_.statusText.empty()
                                ? T(UiSlot::Greeting)
                                : QString::fromStdString(dataValues_.statusText));
  statusPanels_[3]->setText(QString::fromStdString(dataValues_.linkTarget));
  // Sets index 0 from code, which does not fire activated, so OnReasonChosen does not run here.
  reasonList_->setCurrentIndex(0);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The source is closed before the window closes, whichever way the window is closed.
  OnCloseSource();
  QMainWindow::closeEvent(event);
}

void MainWindow::ShowError(UiSlot slot) {
  showMessage_(T(UiSlot::ErrorCaption), T(slot));
}

// Sets or clears one bit of the type mask; e.g. with mask 0b101 and bit 0b100 turned off, the mask
// becomes 0b001.
void MainWindow::SetTypeBit(uint32_t bit, bool on) {
  if (on)
    settings_.typeMask |= bit;
  else
    settings_.typeMask &= ~bit;
}

// Shows, hides, enables and disables the type boxes for a rule set, then widens the last box shown
// to the row's end.
void MainWindow::ApplyRules(RuleSet rules) {
  rules_ = rules;
  for (size_t i = 0; i < kTypeChoices.size(); ++i) {
    const TypeChoice& choice = kTypeChoices[i];
    QCheckBox* box = typeBoxes_[i];
    const bool shown = Shown(choice, rules);
    const bool usable = shown && Selectable(choice, rules);
    // A box that cannot be seen or used must not keep choosing its type; a
    // box that comes back does so unticked.
    if (!usable) {
      // Unticking first fires the box's toggled handler under the new rules_; the bit is cleared
      // directly as well, since that handler skips boxes that are not selectable.
      box->setChecked(false);
      SetTypeBit(choice.bit, false);
    }
    box->setEnabled(usable);
    box->setVisible(shown);
  }
  // The last box shown takes the rest of the row: under the classic rules
  // the RAW box keeps its whole caption, as it always had it.
  for (size_t i = kTypeChoices.size(); i-- > 0;) {
    if (!Shown(kTypeChoices[i], rules)) continue;
    const TypeBoxPlace place = kTypeBoxPlaces[i];
    typeBoxes_[i]->setGeometry(place.x, kTypeRowY, kTypeRowEnd - place.x, kTypeRowHeight);
    // Boxes before it get back their table widths, undoing a stretch left over from another rule
    // set.
    for (size_t j = 0; j < i; ++j) {
      const TypeBoxPlace other = kTypeBoxPlaces[j];
      typeBoxes_[j]->setGeometry(other.x, kTypeRowY, other.width, kTypeRowHeight);
    }
    break;
  }
}

void MainWindow::OnMoreToggled(bool down) {
  setFixedSize(kWidth, down ? expandedHeight_ : kCollapsedHeight);
}

void MainWindow::OnBrowseOutputFolder() {
  QString preset = outputFolderEdit_->text();
  if (preset.isEmpty()) preset = QDir::currentPath();
  // Drops one trailing '/' except in a short path like "C:/", where it is part of the root.
  if (preset.size() > 3 && preset.endsWith('/')) preset.chop(1);
  const QString chosen =
      QFileDialog::getExistingDirectory(this, S(StatusText::FolderPickerTitle), preset);
  // A cancelled dialog returns an empty string and leaves the field as it was.
  if (!chosen.isEmpty()) outputFolderEdit_->setText(chosen);
}

void MainWindow::OnViewOutputFolder() {
  const QString folder = outputFolderEdit_->text();
  // A folder that does not exist yet opens nothing.
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) openUrl_(QUrl::fromLocalFile(folder));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Presses on the bar itself or on a label are handled; other labels are let through by the
  // parent test below.
  if (event->type() == QEvent::MouseButtonPress &&
      (watched == statusBar() || qobject_cast<QLabel*>(watched))) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* widget = static_cast<QWidget*>(watched);
    // The press is mapped into status-bar coordinates, so a press on panel 3 and one on the bar
    // beside it compare against the same x.
    const int x = widget->mapTo(statusBar(), mouse->position().toPoint()).x();
    if (widget == statusBar() || widget->parentWidget() == statusBar()) {
      if (x > kLinkClickX && !dataValues_.linkTarget.empty())
        openUrl_(QUrl::fromUserInput(QString::fromStdString(dataValues_.linkTarget)));
      // Returns false, so the press still reaches the widget after the link is opened.
      return false;
    }
  }
  if (watched == sectorEdit_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // These keys are consumed before the line edit sees them; Return and Enter reach the default
    // case of OnSectorKey, which is GoTo.
    if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
        key == Qt::Key_PageDown || key == Qt::Key_Return || key == Qt::Key_Enter) {
      OnSectorKey(key);
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

namespace {

// The one local file a drag carries, or nothing.
QString DroppedFile(const QMimeData* data) {
  // Several URLs, or a non-local URL, give nothing.
  if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
  const QUrl url = data->urls().front();
  // Only an existing regular file counts; a dropped folder gives nothing.
  return url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile() ? url.toLocalFile() : QString();
}

}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // A drag is accepted only when it carries exactly one local file.
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QString path = DroppedFile(event->mimeData());
  if (path.isEmpty()) return;
  event->acceptProposedAction();
  // Opening by drop goes the same way as the file dialog, including the partition choice.
  OpenImageFile(path);
}

void MainWindow::OnOpenDrive() {
  const int index = driveList_->currentIndex();
  // An empty drive list has index -1.
  if (index < 0) {
    ShowError(UiSlot::DriveOpenFailed);
    return;
  }
  // The item data is the device path; the visible text becomes the name shown in the title.
  OpenDrive(driveList_->itemData(index).toString(), driveList_->currentText());
}

void MainWindow::OpenDrive(const QString& path, const QString& displayText) {
  // Whatever was open is closed first, even when the new drive then fails to open.
  OnCloseSource();
  const OpenOutcome outcome =
      OpenSourcePath(source_, path.toStdString(), true, displayText.toStdString());
  if (outcome.failureSlot != UiSlot::None) {
    showMessage_(T(UiSlot::ErrorCaption), QString::fromStdString(outcome.Message()));
    return;
  }
  // The partition choice comes before FinishOpening, so the range, viewer and title all describe
  // the partition chosen.
  FinishOpening(OfferPartitions(outcome), displayText);
}

void MainWindow::OnOpenImageFile() {
  // The source is closed before the dialog opens, so cancelling it leaves no source open.
  OnCloseSource();
  const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), ImageFileFilters());
  if (!path.isEmpty()) OpenImageFile(path);
}

void MainWindow::OpenImageFile(const QString& path) {
  OnCloseSource();
  // An absolute path, so the title and the source name do not depend on the current folder.
  const QString full = QFileInfo(path).absoluteFilePath();
  const OpenOutcome outcome =
      OpenSourcePath(source_, full.toStdString(), false, full.toStdString());
  if (outcome.failureSlot != UiSlot::None) {
    showMessage_(T(UiSlot::ErrorCaption), QString::fromStdString(outcome.Message()));
    return;
  }
  FinishOpening(OfferPartitions(outcome), full);
}

// Offers "whole disk" and one line per partition; with no partitions read, the outcome of opening
// is passed on unchanged.
OpenOutcome MainWindow::OfferPartitions(const OpenOutcome& outcome) {
  const PartitionTable table = ReadPartitionTable(source_);
  if (table.partitions.empty()) return outcome;
  QStringList items{S(StatusText::WholeDisk)};
  for (const Partition& p : table.partitions) {
    // A partition from sector 2048 with 1000 sectors ends at 2048 + 1000 - 1 = 3047.
    const int64_t last = p.firstSector + p.sectorCount - 1;
    // With 512-byte sectors, 1000 sectors are 512000 / 1048576 = 0.488, shown as "0.5".
    const double mib = static_cast<double>(p.sectorCount) * table.sectorBytes / 1048576.0;
    items << S(StatusText::PartitionItem) + QString::number(p.number) + ": " +
                 FileSystemName(p.fileSystem) + ", " + QString::number(mib, 'f', 1) + " MiB, " +
                 S(StatusText::PartitionSectors) + QString::number(p.firstSector) + "-" +
                 QString::number(last);
  }
  const int chosen =
      choosePartition_(S(StatusText::PartitionChoiceTitle), S(StatusText::PartitionChoice), items);
  // Declining keeps the whole disk, as opening gave it.
  if (chosen <= 0 || chosen > static_cast<int>(table.partitions.size())) return outcome;
  // Item k of the list is partition k - 1, because item 0 is the whole disk.
  return ChoosePartition(source_, table, &table.partitions[static_cast<size_t>(chosen - 1)]);
}

// Fills everything that describes the new source, then reveals the rescue group. The boot sector
// note comes last, once the window shows the source.
void MainWindow::FinishOpening(const OpenOutcome& outcome, const QString& displayName) {
  // The geometry choices are worked out before the lists are set from them.
  ChoicesAfterOpen(source_, outcome.recognised, choices_);
  SyncGeometryLists();
  // A partition chosen narrows the range; its sectors still count from the disk start.
  firstSectorEdit_->setText(QString::number(source_.active.firstSector));
  lastSectorEdit_->setText(QString::number(source_.active.lastSector));
  statusPanels_[1]->setText(
      T(UiSlot::TotalSectors) +
      QString::number(source_.active.lastSector - source_.active.firstSector + 1));
  ShowSector(source_.active.firstSector);
  // The name is set after the first sector is shown and before ShowTitle reads it.
  source_.displayName = displayName.toStdString();
  ShowTitle();
  // The last source's result says nothing of this one.
  ShowOutputNote();
  sectorView_->setEnabled(true);
  sectorEdit_->setEnabled(true);
  goToButton_->setEnabled(true);
  rescueGroup_->show();
  if (outcome.bootSectorDoesNotFit)
    showMessage_(T(UiSlot::PromptCaption),
                 QString::fromUtf8(StatusMessage(StatusText::BootSectorImplausible)));
}

// Setting indices from code does not fire activated, so syncing never calls back into the choose
// handlers.
void MainWindow::SyncGeometryLists() {
  reasonList_->setCurrentIndex(choices_.reasonItem);
  fileSystemList_->setCurrentIndex(choices_.fsItem);
  clusterSizeList_->setCurrentIndex(choices_.clusterItem);
  fileSystemList_->setEnabled(choices_.listsEnabled);
  clusterSizeList_->setEnabled(choices_.listsEnabled);
}

// Safe to call with nothing open: it then only resets the viewer, hides the rescue group and
// resets the title.
void MainWindow::OnCloseSource() {
  if (source_.IsOpen()) CloseSource(source_);
  sectorView_->clear();
  SetViewerEnabled(false);
  sectorView_->setEnabled(false);
  sectorEdit_->setEnabled(false);
  goToButton_->setEnabled(false);
  rescueGroup_->hide();
  ShowTitle();
}

void MainWindow::SetViewerEnabled(bool enabled) {
  for (QPushButton* b :
       {firstSectorButton_, previousSectorButton_, nextSectorButton_, lastSectorButton_})
    b->setEnabled(enabled);
}

void MainWindow::OnReasonChosen(int item) {
  // A refused reason shows its error, and the lists are synced either way, so they show what
  // choices_ holds afterwards.
  if (const UiSlot refused = ChooseReason(source_, choices_, item); refused != UiSlot::None)
    ShowError(refused);
  SyncGeometryLists();
}

void MainWindow::OnFileSystemChosen(int item) {
  ChooseFileSystem(source_, choices_, item);
  SyncGeometryLists();
}

void MainWindow::OnClusterSizeChosen(int item) {
  ChooseClusterSize(source_, choices_, item, true);
}

// Shows one sector's dump and updates the field and step buttons. It returns false and changes
// nothing when no source is open or the read fails.
bool MainWindow::ShowSector(int64_t n) {
  std::vector<std::string> lines;
  if (!source_.IsOpen() || !ReadSectorDump(source_, n, lines)) return false;
  QStringList text;
  for (const std::string& line : lines) text << QString::fromStdString(line);
  // Updates are off during the swap so the view repaints once for the whole new text.
  sectorView_->setUpdatesEnabled(false);
  sectorView_->setPlainText(text.join('\n'));
  sectorView_->setUpdatesEnabled(true);
  currentSector_ = n;
  sectorEdit_->setText(QString::number(n));
  // At sector 0 the back buttons are off; at the active last sector the forward ones are.
  previousSectorButton_->setEnabled(n > 0);
  firstSectorButton_->setEnabled(n > 0);
  nextSectorButton_->setEnabled(n < source_.active.lastSector);
  lastSectorButton_->setEnabled(n < source_.active.lastSector);
  return true;
}

void MainWindow::OnSectorKey(int key) {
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
      // Page keys move 10 sectors, clamped: from 95 with a last sector of 100, PageDown shows 100;
      // from 5, PageUp shows 0.
      if (currentSector_ < last) ShowSector(std::min(currentSector_ + 10, last));
      break;
    case Qt::Key_PageUp:
      if (currentSector_ > 0) ShowSector(std::max<int64_t>(currentSector_ - 10, 0));
      break;
    default:
      GoTo();
  }
}

// Parses the field; a negative result, or one past the active last sector, shows the range error
// instead of a sector.
void MainWindow::GoTo() {
  if (!source_.IsOpen()) return;
  const int64_t n = ParseSectorNumber(sectorEdit_->text().trimmed().toStdString());
  if (n >= 0 && n <= source_.active.lastSector)
    ShowSector(n);
  else
    ShowError(UiSlot::SectorOutOfRange);
}

namespace {

// The system's short date format, but with four-digit years: "12/31/99"
// would read back as 1999 and silently drop every photo taken since.
QString ShortDateFormat() {
  // Short format from the system, with "yy" widened: "dd.MM.yy" becomes "dd.MM.yyyy", and a format
  // that already has "yyyy" stays as it is.
  QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
  if (!format.contains("yyyy")) format.replace("yy", "yyyy");
  return format;
}

}  // namespace

// The value counts whole days from 30 December 1899; any fraction is dropped, so 1.75 shows the
// day after that.
QString MainWindow::DateText(double value) {
  return QLocale::system().toString(QDate(1899, 12, 30).addDays(static_cast<qint64>(value)),
                                    ShortDateFormat());
}

// A blank field gives emptyValue; text that does not parse in the short format gives kBadDate;
// otherwise the day count since 30 December 1899.
double MainWindow::ParseDateText(const QString& text, double emptyValue) {
  if (text.trimmed().isEmpty()) return emptyValue;
  const QDate date = QLocale::system().toDate(text.trimmed(), ShortDateFormat());
  if (!date.isValid()) return kBadDate;
  return static_cast<double>(QDate(1899, 12, 30).daysTo(date));
}

}  // namespace snapsalvage

namespace snapsalvage {

// Gathers the form into a request, checks it, locks the output folder, then runs the scan with the
// window hidden. After the scan it writes the report, shows the end text and opens the results
// window.
void MainWindow::OnStartRescue() {
  if (!source_.IsOpen() || !recovery_ || !search_) return;
  ScanRequest request;
  request.typeMask = settings_.typeMask;
  request.outputFolder = outputFolderEdit_->text().toStdString();
  // A blank "from" means kNoTime, and a blank "to" kOpenEndDate.
  request.dateFrom = ParseDateText(dateFromEdit_->text(), kNoTime);
  request.dateTo = ParseDateText(dateToEdit_->text(), kOpenEndDate);
  request.includeUndated = undatedBox_->isChecked();
  request.rules = rules_;
  request.firstSectorText = firstSectorEdit_->text().trimmed().toStdString();
  request.lastSectorText = lastSectorEdit_->text().trimmed().toStdString();
  // The Pictures default is made only now, so that merely starting the
  // program leaves no empty folder behind.
  if (SameFolder(outputFolderEdit_->text(), picturesOutput_))
    QDir().mkpath(QString::fromStdString(picturesOutput_));
  // The Pictures folder already exists by this point, so the check sees a real folder.
  ScanCheck check = CheckScanRequest(request, source_, choices_, settings_);
  // Only the user can say whether a folder whose storage cannot be told may
  // be written.
  if (check.storageUnknown) {
    if (!AskWriteThereAnyway(QString::fromStdString(check.Message()))) {
      outputFolderEdit_->setFocus();
      return;
    }
    request.acceptUnknownStorage = true;
    // The request is checked again with the user's consent, so the other checks still run.
    check = CheckScanRequest(request, source_, choices_, settings_);
  }
  if (!check.ok) {
    // The two date messages are plain boxes without the error caption.
    const bool error = check.slot != UiSlot::None || check.folderNotWritable;
    showMessage_(error ? T(UiSlot::ErrorCaption) : QString(),
                 QString::fromStdString(check.Message()));
    QLineEdit* focus = check.focus == ScanField::OutputFolder ? outputFolderEdit_
                       : check.focus == ScanField::DateFrom   ? dateFromEdit_
                       : check.focus == ScanField::DateTo     ? dateToEdit_
                                                              : nullptr;
    if (focus) focus->setFocus();
    return;
  }
  // The extended rules' decoders run in a helper: one that cannot start
  // would cost every file they judge, so it stops the run before the scan.
  if (settings_.rules == RuleSet::Extended)
    if (const std::string why = ValidatorStartProblem(); !why.empty()) {
      showMessage_(T(UiSlot::ErrorCaption),
                   QString::fromUtf8(StatusMessage(StatusText::ValidatorCannotStart)) +
                       QString::fromStdString(why));
      return;
    }
  // The lock lives until this method returns, across the scan and the report writing; a second
  // holder gets its name reported.
  OutputFolderLock folderLock;
  std::string holder;
  if (!folderLock.Acquire(settings_.outputFolder, holder)) {
    showMessage_(
        T(UiSlot::ErrorCaption),
        QString::fromUtf8(StatusMessage(StatusText::FolderInUse)) + QString::fromStdString(holder));
    outputFolderEdit_->setFocus();
    return;
  }
  // The window is hidden while the progress windows report; WindowProgress links both windows to
  // control.
  HideForWork();
  ScanControl control;
  WindowProgress progress(recovery_, search_, control);
  const ScanSummary summary = RunScan(source_, settings_, candidates_, progress, control);
  RescueReport report = MakeRescueReport(summary, source_, settings_);
  std::string failedReport, why;
  const bool reported = WriteRescueReport(report, failedReport, why);
  // The end text's first line also goes to panel 0 as the last result.
  const QString end = QString::fromStdString(ScanEndText(summary));
  showMessage_(T(UiSlot::FinishedCaption), end);
  // A report that could not be written is shown after the end text, with its path and the reason.
  if (!reported)
    showMessage_(T(UiSlot::ErrorCaption),
                 QString::fromUtf8(StatusMessage(StatusText::ReportNotWritten)) +
                     QString::fromStdString(failedReport + ": " + why));
  statusPanels_[0]->setText(end.section('\n', 0, 0));
  ShowAfterWork();
  // Shown after the window is back, so the results window can be placed beside it.
  ShowResults(std::move(report));
}

bool MainWindow::AskWriteThereAnyway(const QString& why) {
  return askQuestion_(T(UiSlot::PromptCaption), why + "\n\n" + S(StatusText::WriteThereAnyway));
}

// The results window now open, if any.
ResultsWindow* MainWindow::Results() const {
  return results_.data();
}

void MainWindow::HideForWork() {
  // The place is saved so that ShowAfterWork puts the window back where it was.
  placeBeforeWork_ = pos();
  hide();
}

void MainWindow::ShowAfterWork() {
  show();
  move(placeBeforeWork_);
}

void MainWindow::ShowResults(RescueReport report) {
  // One results window: the last rescue's replaces the one before.
  if (results_) results_->close();
  auto* results = new ResultsWindow(std::move(report), this);
  // Deletes itself when closed, so closing the last one before a new one frees it.
  results->setAttribute(Qt::WA_DeleteOnClose);
  results_ = results;
  // Beside the main window where the screen has room, over it otherwise;
  // either way on top, where the user looks for it.
  const QRect frame = frameGeometry();
  results->adjustSize();
  // The first try is 8 pixels right of the main window's frame, level with its top.
  QPoint place(frame.right() + 8, frame.top());
  if (const QScreen* screen = this->screen()) {
    const QRect room = screen->availableGeometry();
    // If the results window would pass the screen's right edge, it moves over the main window
    // instead: 40 pixels in and down, but never left of the screen.
    if (place.x() + results->width() > room.right())
      place = QPoint(std::max(room.left(), frame.left() + 40), frame.top() + 40);
  }
  results->move(place);
  results->show();
  results->raise();
  results->activateWindow();
}

// Checks the sector range before asking for a file, so a bad range never opens the save dialog.
void MainWindow::OnBackup() {
  if (!source_.IsOpen()) return;
  if (const UiSlot slot =
          CheckBackupRange(source_, firstSectorEdit_->text().trimmed().toStdString(),
                           lastSectorEdit_->text().trimmed().toStdString(), settings_);
      slot != UiSlot::None) {
    ShowError(slot);
    return;
  }
  QFileDialog dialog(this, QString(), QString(), S(StatusText::ImageFilesFilter));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // A name typed without a suffix gets ".img": "card" becomes "card.img".
  dialog.setDefaultSuffix("img");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  BackupTo(dialog.selectedFiles().front());
}

void MainWindow::BackupTo(const QString& targetPath) {
  if (!source_.IsOpen() || !search_ || !recovery_) return;
  // The range is checked again here on its own, and any failure is shown as the one range error.
  if (CheckBackupRange(source_, firstSectorEdit_->text().trimmed().toStdString(),
                       lastSectorEdit_->text().trimmed().toStdString(),
                       settings_) != UiSlot::None) {
    ShowError(UiSlot::BackupRangeInvalid);
    return;
  }
  const std::string target = QFileInfo(targetPath).absoluteFilePath().toStdString();
  // A backup whose image would land on the source it reads is refused.
  if (IsBackupTargetOnSource(source_, target)) {
    ShowError(UiSlot::ImageOnSource);
    return;
  }
  // An empty mount means the storage is known; otherwise the user must agree to write there.
  if (const std::string mount = UnknownBackupTargetStorage(source_, target);
      !mount.empty() &&
      !AskWriteThereAnyway(S(StatusText::OutputStorageUnknown) + QString::fromStdString(mount)))
    return;
  HideForWork();
  ScanControl control;
  WindowProgress progress(recovery_, search_, control);
  // The save dialog asked before an existing file is replaced.
  const BackupOutcome outcome = BackupToImage(source_, settings_, target, true, progress, control);
  switch (outcome.result) {
    case BackupResult::Cancelled:
      // After a cancel, the partial image is removed only if the user agrees.
      if (askQuestion_(T(UiSlot::PromptCaption), T(UiSlot::DeletePartialImage)))
        QFile::remove(QString::fromStdString(target));
      break;
    case BackupResult::FinishedBadSectors:
      showMessage_(T(UiSlot::PromptCaption), T(UiSlot::BackupFinishedBadSectors));
      break;
    case BackupResult::Finished:
      showMessage_(T(UiSlot::PromptCaption), T(UiSlot::BackupFinished));
      break;
    case BackupResult::NoSpace:
    case BackupResult::CannotCreate:
      showMessage_(T(UiSlot::ErrorCaption), QString::fromStdString(BackupFailureText(outcome)));
      break;
    case BackupResult::WriteFailed:
      ShowError(UiSlot::ImageWriteFailed);
      break;
  }
  // Every outcome, including a cancel, ends with the window shown again at its place.
  ShowAfterWork();
}

}  // namespace snapsalvage
