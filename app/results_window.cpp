/*
 * Lists the files a rescue report names and, for the selected row, shows a preview read back from
 * the output folder and a block of details. The constructor fills the list once from the report it
 * owns, then ties the current row to ShowFile, which rebuilds both panes on every change.
 * ShowPreview tries an image reader at a bounded size, then for a file other than JPG a JPG of the
 * same base name, and falls back to a hex dump of the first bytes.
 */
#include "app/results_window.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/window_texts.h"
#include "operations/rescue.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {

// This size is both the preview label's fixed size and the bound that every picture is decoded or
// scaled to.
constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;

constexpr int kDumpBytes = 192;  // what the preview box shows of a file no reader takes

// The first bytes of a file, as the sector viewer shows them, for a file
// that no image reader takes.
QString DumpOf(const QString& path) {
  // A file that cannot be opened gives empty text, which leaves the box blank.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.read(kDumpBytes);
  QString text;
  // Each line holds the offset in four hex digits, up to sixteen bytes in upper-case hex, and the
  // same bytes as text. A short last line is padded to 48 characters, sixteen times three, so its
  // text column lines up with the lines above.
  for (qsizetype line = 0; line < bytes.size(); line += 16) {
    QString hex, plain;
    for (qsizetype i = line; i < std::min<qsizetype>(line + 16, bytes.size()); ++i) {
      const auto byte = static_cast<uint8_t>(bytes[i]);
      hex += QString("%1 ").arg(byte, 2, 16, QChar('0')).toUpper();
      // Only 0x20 to 0x7E show as themselves, and every other byte shows as a dot.
      plain += byte >= 0x20 && byte < 0x7F ? QChar(byte) : QChar('.');
    }
    text += QString("%1  %2 %3\n").arg(line, 4, 16, QChar('0')).arg(hex, -48).arg(plain);
  }
  return text;
}

// What the decoder found wrong with a file, or nothing for a sound one.
QString BrokenMark(const RescuedRecord& file) {
  if (file.verdict == Verdict::Partial) return S(StatusText::PartialMark);
  if (file.verdict == Verdict::Damaged) return S(StatusText::DamagedMark);
  return {};
}

// A row is the name, the size, then the shooting time when there is one, and the mark in
// parentheses for a broken file.
QString RowText(const RescuedRecord& file) {
  QString text = QString::fromStdString(file.name) + "  " + QString::number(file.size);
  const std::string shot = ShootingTimeText(file.shootingTime, ' ');
  if (!shot.empty()) text += "  " + QString::fromStdString(shot);
  if (file.Broken()) text += "  (" + BrokenMark(file) + ")";
  return text;
}

// Decoded at the preview's size where the format allows, so that a large
// photo costs little.
QPixmap PreviewOf(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // A known size lets formats that can do so decode straight to the smaller size. For example,
  // 4000 by 3000 becomes 320 by 240, and 3000 by 4000 becomes 180 by 240.
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kPreviewWidth || size.height() > kPreviewHeight))
    reader.setScaledSize(size.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio));
  QImage image = reader.read();
  // A null image means no reader took the file, and the empty pixmap tells ShowPreview to try its
  // next source.
  if (image.isNull()) return {};
  // This catches readers that ignore the scaled size, and files whose size was not known before
  // the read.
  if (image.width() > kPreviewWidth || image.height() > kPreviewHeight)
    image =
        image.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return QPixmap::fromImage(image);
}

}  // namespace

ResultsWindow::ResultsWindow(RescueReport report, QWidget* parent)
    : QDialog(parent), report_(std::move(report)) {
  setObjectName("ResultsWindow");
  setModal(false);
  setWindowTitle(T(UiSlot::ResultsTitle));
  auto* layout = new QVBoxLayout(this);
  auto* panes = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  listLabel_ = new QLabel(T(UiSlot::FileListLabel), this);
  listLabel_->setObjectName("Label1");
  list_ = new QListWidget(this);
  list_->setObjectName("ListBox1");
  // Rows follow report order, so a row index is also an index into report_.files, which ShowFile
  // relies on.
  for (const RescuedRecord& file : report_.files) list_->addItem(RowText(file));
  // Wide enough for the longest row, shooting time included.
  list_->setMinimumWidth(std::max(300, list_->sizeHintForColumn(0) + 2 * list_->frameWidth() +
                                           list_->verticalScrollBar()->sizeHint().width() + 8));
  left->addWidget(listLabel_);
  left->addWidget(list_);
  previewCount_ = new QLabel(this);
  previewCount_->setObjectName("PreviewCount");
  // The line is hidden when no raw file has a preview beside it.
  if (const int previews = PreviewsBesideRawFiles(report_.files))
    previewCount_->setText(S(StatusText::PreviewsBeside) + QString::number(previews));
  else
    previewCount_->hide();
  left->addWidget(previewCount_);
  auto* right = new QVBoxLayout;
  previewLabel_ = new QLabel(T(UiSlot::PreviewLabel), this);
  previewLabel_->setObjectName("Label2");
  preview_ = new QLabel(this);
  preview_->setObjectName("Image1");
  preview_->setFixedSize(kPreviewWidth, kPreviewHeight);
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setFrameShape(QFrame::Box);
  details_ = new QLabel(this);
  details_->setObjectName("Details");
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setWordWrap(true);
  // The pane keeps its width whatever a row's details say.
  details_->setFixedWidth(kPreviewWidth);
  right->addWidget(previewLabel_);
  right->addWidget(preview_);
  right->addWidget(details_);
  right->addStretch();
  panes->addLayout(left);
  panes->addLayout(right);
  layout->addLayout(panes);
  auto* buttons = new QHBoxLayout;
  closeButton_ = new QPushButton(T(UiSlot::CloseResultsButton), this);
  closeButton_->setObjectName("Button1");
  buttons->addStretch();
  buttons->addWidget(closeButton_);
  layout->addLayout(buttons);
  connect(closeButton_, &QPushButton::clicked, this, &QDialog::close);
  // The signal is connected before row 0 is chosen so that the first file shows on opening; an
  // empty report leaves the panes blank.
  connect(list_, &QListWidget::currentRowChanged, this, &ResultsWindow::ShowFile);
  if (!report_.files.empty()) list_->setCurrentRow(0);
}

void ResultsWindow::ShowFile(int row) {
  // Clearing comes first so that -1 or an out-of-range row leaves a blank pane. The font is reset
  // because an earlier row's byte dump may have set a small fixed font.
  preview_->clear();
  preview_->setFont(font());
  details_->clear();
  if (row < 0 || row >= static_cast<int>(report_.files.size())) return;
  const RescuedRecord& file = report_.files[static_cast<size_t>(row)];
  if (!report_.reportOnly) ShowPreview(file);
  // The hash in two halves: whole, it is wider than the preview.
  const QString hash = QString::fromStdString(file.sha256);
  QString details = QString::fromStdString(file.type) + ", " + QString::number(file.size) +
                    S(StatusText::DetailsBytes) + "\nSHA-256 " + hash.left(32) +
                    (hash.size() > 32 ? "\n" + hash.mid(32) : QString());
  // The first run's image offset divided by the sector size gives the starting sector; for
  // example, 1,048,576 over 512 gives 2048. The fragment count is the number of runs.
  if (!file.runs.empty())
    details += "\n" + S(StatusText::DetailsSector) +
               QString::number(file.runs.front().imageOffset / report_.bytesPerSector) + ", " +
               S(StatusText::DetailsFragments) + QString::number(file.runs.size());
  if (file.Broken()) details += "\n" + BrokenMark(file);
  details_->setText(details);
}

void ResultsWindow::ShowPreview(const RescuedRecord& file) {
  const QString path = QString::fromStdString(report_.outputFolder + file.name);
  QPixmap picture = PreviewOf(path);
  // A raw file shows the preview written beside it.
  if (picture.isNull() && file.type != "JPG") {
    const QString beside = QString::fromStdString(report_.outputFolder) +
                           QFileInfo(QString::fromStdString(file.name)).completeBaseName() + ".JPG";
    if (QFileInfo(beside).isFile()) picture = PreviewOf(beside);
  }
  if (!picture.isNull()) {
    preview_->setPixmap(picture);
    return;
  }
  // A fixed-width font keeps the dump's columns aligned.
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSize(7);
  preview_->setFont(fixed);
  preview_->setText(DumpOf(path));
}

}  // namespace snapsalvage
