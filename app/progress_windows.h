#pragma once

#include <QDialog>

#include "scan/scan_progress.h"

class QLabel;
class QPushButton;

namespace snapsalvage {

// The recovery window: source, progress, sector and success lines, the time
// taken and left, Pause (a button that stays down, and the time line says
// so) and Stop. It has no close button; its buttons only
// set the run state, which the scan polls between candidates.
class RecoveryProgressWindow : public QDialog {
  Q_OBJECT
 public:
  explicit RecoveryProgressWindow(QWidget* parent = nullptr);
  void SetControl(ScanControl* control) { control_ = control; }
  void ShowView(const RecoveryView& view);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ScanControl* control_ = nullptr;
  QLabel *sourceLine_, *progressLine_, *sectorLine_, *successLine_, *timingLine_;
  QPushButton *pauseButton_, *stopButton_;
};

// The search window, shared by the scan's classification pass and the
// backup: source, sector, percent and a third line, the time taken and left,
// and Cancel. It refuses
// to close until the flag is set.
class SearchProgressWindow : public QDialog {
  Q_OBJECT
 public:
  explicit SearchProgressWindow(QWidget* parent = nullptr);
  // The flag Cancel sets; the window closes only once it is set.
  void SetCancelFlag(bool* flag) { flag_ = flag; }
  void ShowLines(const QString& caption, const QString& source, const QString& sector,
                 const QString& percent, const QString& third, const QString& button);
  void ShowView(const SearchView& view);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool* flag_ = nullptr;
  QLabel *sourceLine_, *sectorLine_, *percentLine_, *countLine_, *timingLine_;
  QPushButton* cancelButton_;
};

}  // namespace snapsalvage
