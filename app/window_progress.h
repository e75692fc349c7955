#pragma once

#include "scan/scan_progress.h"

namespace snapsalvage {

class RecoveryProgressWindow;
class SearchProgressWindow;

// Shows the engine's progress in the two progress windows and lets the
// window system run between steps, which is when Pause, Stop and Cancel
// reach the ScanControl.
class WindowProgress : public ScanObserver {
 public:
  WindowProgress(RecoveryProgressWindow* recovery, SearchProgressWindow* search,
                 ScanControl& control);
  void SearchShown(const SearchView& view) override;
  void SearchChanged(const SearchView& view) override;
  void SearchClosed() override;
  void RecoveryShown(const RecoveryView& view) override;
  void RecoveryChanged(const RecoveryView& view) override;
  void RecoveryClosed() override;
  void ProcessPendingEvents() override;

 private:
  RecoveryProgressWindow* recovery_;
  SearchProgressWindow* search_;
};

}  // namespace snapsalvage
