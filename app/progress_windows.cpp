#include "app/progress_windows.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace snapsalvage {

namespace {

QLabel* Line(QWidget* parent, const char* name, QVBoxLayout* layout) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setMinimumWidth(380);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(label);
  return label;
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName("TForm2");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  label4_ = Line(this, "Label4", layout);
  label2_ = Line(this, "Label2", layout);
  label3_ = Line(this, "Label3", layout);
  label1_ = Line(this, "Label1", layout);
  auto* buttons = new QHBoxLayout;
  speedButton1_ = new QPushButton(this);
  speedButton1_->setObjectName("SpeedButton1");
  speedButton1_->setCheckable(true);
  button2_ = new QPushButton(this);
  button2_->setObjectName("Button2");
  buttons->addStretch();
  buttons->addWidget(speedButton1_);
  buttons->addWidget(button2_);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(speedButton1_, &QPushButton::toggled, this, [this](bool down) {
    if (control_) control_->runState = down ? RunState::Paused : RunState::Running;
  });
  connect(button2_, &QPushButton::clicked, this, [this] {
    if (control_) control_->runState = RunState::StopRequested;
  });
}

void TForm2::ShowView(const RecoveryView& view) {
  setWindowTitle(Text(view.caption));
  label4_->setText(Text(view.source));
  label2_->setText(Text(view.progress));
  label3_->setText(Text(view.sector));
  label1_->setText(Text(view.success));
  speedButton1_->setText(Text(view.pause));
  button2_->setText(Text(view.stop));
}

void TForm2::closeEvent(QCloseEvent* event) { event->ignore(); }

void TForm2::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;  // Escape would reject the dialog
  QDialog::keyPressEvent(event);
}

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  setObjectName("TForm3");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  auto* layout = new QVBoxLayout(this);
  label4_ = Line(this, "Label4", layout);
  label1_ = Line(this, "Label1", layout);
  label2_ = Line(this, "Label2", layout);
  label3_ = Line(this, "Label3", layout);
  button1_ = new QPushButton(this);
  button1_->setObjectName("Button1");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button1_);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(button1_, &QPushButton::clicked, this, [this] {
    if (flag_) *flag_ = true;
  });
}

void TForm3::ShowLines(const QString& caption, const QString& source, const QString& sector,
                       const QString& percent, const QString& third, const QString& button) {
  setWindowTitle(caption);
  label4_->setText(source);
  label1_->setText(sector);
  label2_->setText(percent);
  label3_->setText(third);
  button1_->setText(button);
}

void TForm3::ShowView(const SearchView& view) {
  ShowLines(Text(view.caption), Text(view.source), Text(view.sector), Text(view.percent),
            Text(view.third), Text(view.button));
}

void TForm3::closeEvent(QCloseEvent* event) {
  if (flag_ && *flag_)
    event->accept();
  else
    event->ignore();
}

void TForm3::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

}  // namespace snapsalvage
