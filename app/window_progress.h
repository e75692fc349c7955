#pragma once

#include "scan/scan_progress.h"

namespace snapsalvage {

class TForm2;
class TForm3;

// Shows the engine's progress in the two progress windows and lets the
// window system run between steps, which is when Pause, Stop and Cancel
// reach the ScanControl.
class WindowProgress : public ScanObserver {
 public:
  WindowProgress(TForm2* recovery, TForm3* search, ScanControl& control);
  void SearchShown(const SearchView& view) override;
  void SearchChanged(const SearchView& view) override;
  void SearchClosed() override;
  void RecoveryShown(const RecoveryView& view) override;
  void RecoveryChanged(const RecoveryView& view) override;
  void RecoveryClosed() override;
  void ProcessPendingEvents() override;

 private:
  TForm2* recovery_;
  TForm3* search_;
};

}  // namespace snapsalvage
