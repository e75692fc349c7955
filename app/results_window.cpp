#include "app/results_window.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {

constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;

QString T(int slot) {
  return QString::fromUtf8(UiText(slot));
}

QString RowText(const RescuedRecord& file) {
  QString text = QString::fromStdString(file.name) + "  " + QString::number(file.size);
  const std::string shot = ShootingTimeText(file.shootingTime, ' ');
  if (!shot.empty()) text += "  " + QString::fromStdString(shot);
  return text;
}

// Decoded at the preview's size where the format allows, so that a large
// photo costs little.
QPixmap PreviewOf(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kPreviewWidth || size.height() > kPreviewHeight))
    reader.setScaledSize(size.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio));
  QImage image = reader.read();
  if (image.isNull()) return {};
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
  setWindowTitle(T(56));
  auto* layout = new QVBoxLayout(this);
  auto* panes = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  listLabel_ = new QLabel(T(57), this);
  listLabel_->setObjectName("Label1");
  list_ = new QListWidget(this);
  list_->setObjectName("ListBox1");
  list_->setMinimumWidth(300);
  for (const RescuedRecord& file : report_.files) list_->addItem(RowText(file));
  left->addWidget(listLabel_);
  left->addWidget(list_);
  auto* right = new QVBoxLayout;
  previewLabel_ = new QLabel(T(58), this);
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
  right->addWidget(previewLabel_);
  right->addWidget(preview_);
  right->addWidget(details_);
  right->addStretch();
  panes->addLayout(left);
  panes->addLayout(right);
  layout->addLayout(panes);
  auto* buttons = new QHBoxLayout;
  closeButton_ = new QPushButton(T(59), this);
  closeButton_->setObjectName("Button1");
  buttons->addStretch();
  buttons->addWidget(closeButton_);
  layout->addLayout(buttons);
  connect(closeButton_, &QPushButton::clicked, this, &QDialog::close);
  connect(list_, &QListWidget::currentRowChanged, this, &ResultsWindow::ShowFile);
  if (!report_.files.empty()) list_->setCurrentRow(0);
}

void ResultsWindow::ShowFile(int row) {
  preview_->clear();
  details_->clear();
  if (row < 0 || row >= static_cast<int>(report_.files.size())) return;
  const RescuedRecord& file = report_.files[static_cast<size_t>(row)];
  if (!report_.reportOnly)
    preview_->setPixmap(PreviewOf(QString::fromStdString(report_.outputFolder + file.name)));
  QString details = QString::fromStdString(file.type) + ", " + QString::number(file.size) +
                    " bytes\nSHA-256 " + QString::fromStdString(file.sha256);
  if (!file.runs.empty())
    details += "\nsector " +
               QString::number(file.runs.front().imageOffset / report_.bytesPerSector) + ", " +
               QString::number(file.runs.size()) + " fragment(s)";
  details_->setText(details);
}

}  // namespace snapsalvage
