/*
 * Two fixed-size progress dialogs that only display texts made elsewhere and pass the user's
 * choices back through state they are handed. The recovery window writes a run state into a
 * ScanControl, and the search window sets a bool through a pointer. Until SetControl or
 * SetCancelFlag is called, clicks change nothing, because each handler checks its pointer first.
 * Both windows swallow Escape. The recovery window refuses every close, and the search window
 * accepts a close only once its flag is true.
 */
#include "app/progress_windows.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "texts/status_texts.h"

namespace snapsalvage {

namespace {

// Each call adds a line below the last one, so the call order is the top-to-bottom order. The
// minimum width feeds the size hint that the fixed-size layout follows, so the window does not
// shrink as the texts get shorter.
QLabel* Line(QWidget* parent, const char* name, QVBoxLayout* layout) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setMinimumWidth(380);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(label);
  return label;
}

// Engine texts arrive as std::string and are read as UTF-8.
QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

RecoveryProgressWindow::RecoveryProgressWindow(QWidget* parent) : QDialog(parent) {
  setObjectName("TForm2");
  // Only the title hint is asked for, so the title bar has no close, minimise or maximise button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  // Four lines and a button row: nothing to gain from resizing.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  sourceLine_ = Line(this, "Label4", layout);
  progressLine_ = Line(this, "Label2", layout);
  sectorLine_ = Line(this, "Label3", layout);
  successLine_ = Line(this, "Label1", layout);
  timingLine_ = Line(this, "TimingLine", layout);
  auto* buttons = new QHBoxLayout;
  pauseButton_ = new QPushButton(this);
  pauseButton_->setObjectName("SpeedButton1");
  pauseButton_->setCheckable(true);
  stopButton_ = new QPushButton(this);
  stopButton_->setObjectName("Button2");
  buttons->addStretch();
  buttons->addWidget(pauseButton_);
  buttons->addWidget(stopButton_);
  buttons->addStretch();
  layout->addLayout(buttons);
  // Each toggle writes the matching run state. With no control set, the button still toggles and
  // the note still shows, but the scan is not told.
  connect(pauseButton_, &QPushButton::toggled, this, [this](bool down) {
    if (control_) control_->runState = down ? RunState::Paused : RunState::Running;
    // The scan stands still while paused and sends no lines: say it here.
    if (down) timingLine_->setText(QString::fromUtf8(StatusMessage(StatusText::Paused)));
  });
  // Stop only makes a request, and the window stays open until its owner takes it away.
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    if (control_) control_->runState = RunState::StopRequested;
  });
}

void RecoveryProgressWindow::ShowView(const RecoveryView& view) {
  setWindowTitle(Text(view.caption));
  sourceLine_->setText(Text(view.source));
  progressLine_->setText(Text(view.progress));
  sectorLine_->setText(Text(view.sector));
  successLine_->setText(Text(view.success));
  // While Pause is down, this leaves the toggle's Paused note in place. The first view after Pause
  // is released brings the timing back.
  if (!pauseButton_->isChecked()) timingLine_->setText(Text(view.timing));
  pauseButton_->setText(Text(view.pause));
  stopButton_->setText(Text(view.stop));
}

void RecoveryProgressWindow::closeEvent(QCloseEvent* event) {
  // Every close request is refused, so the owner must hide the window, and hiding does not pass
  // through this event.
  event->ignore();
}

void RecoveryProgressWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;  // Escape would reject the dialog
  QDialog::keyPressEvent(event);
}

SearchProgressWindow::SearchProgressWindow(QWidget* parent) : QDialog(parent) {
  setObjectName("TForm3");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  sourceLine_ = Line(this, "Label4", layout);
  sectorLine_ = Line(this, "Label1", layout);
  percentLine_ = Line(this, "Label2", layout);
  countLine_ = Line(this, "Label3", layout);
  timingLine_ = Line(this, "TimingLine", layout);
  cancelButton_ = new QPushButton(this);
  cancelButton_->setObjectName("Button1");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    // Cancel only raises the flag, and the window stays open until a close arrives, which
    // closeEvent then lets through.
    if (flag_) *flag_ = true;
  });
}

// This sets every line except the timing line, which only ShowView fills, so a direct caller keeps
// whatever timing was last shown.
void SearchProgressWindow::ShowLines(const QString& caption, const QString& source,
                                     const QString& sector, const QString& percent,
                                     const QString& third, const QString& button) {
  setWindowTitle(caption);
  sourceLine_->setText(source);
  sectorLine_->setText(sector);
  percentLine_->setText(percent);
  countLine_->setText(third);
  cancelButton_->setText(button);
}

void SearchProgressWindow::ShowView(const SearchView& view) {
  ShowLines(Text(view.caption), Text(view.source), Text(view.sector), Text(view.percent),
            Text(view.third), Text(view.button));
  timingLine_->setText(Text(view.timing));
}

void SearchProgressWindow::closeEvent(QCloseEvent* event) {
  if (flag_ && *flag_)
    event->accept();
  else
    event->ignore();
}

void SearchProgressWindow::keyPressEvent(QKeyEvent* event) {
  // Escape would reject the dialog, so it is dropped here and the flag stays the only way out.
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

}  // namespace snapsalvage
