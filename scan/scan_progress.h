#pragma once

#include <string>

namespace snapsalvage {

// The lines of the search window (classification pass).
struct SearchView {
  std::string caption, source, sector, percent, third, button;
  std::string timing;  // elapsed, left, speed; empty until the pass has begun
};

// The lines of the recovery window (recovery passes).
struct RecoveryView {
  std::string caption, source, success, progress, sector, pause, stop;
  std::string timing;  // elapsed, left, speed; empty until the pass has begun
};

enum class RunState { Running = 0, Paused = 1, StopRequested = 2 };

// What a front end sets while the scan runs: Cancel of the search window,
// Pause and Stop of the recovery window. The engine polls them only between
// candidates (and between sectors of the classification pass).
struct ScanControl {
  RunState runState = RunState::Running;
  bool searchCancelled = false;
};

// The one interface through which the engine talks to a front end: it shows
// the two progress windows' lines and lets the front end process pending
// events at the fixed points of a scan. Default: show nothing.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  virtual void SearchShown(const SearchView&) {}
  virtual void SearchChanged(const SearchView&) {}
  virtual void SearchClosed() {}
  virtual void RecoveryShown(const RecoveryView&) {}
  virtual void RecoveryChanged(const RecoveryView&) {}
  virtual void RecoveryClosed() {}
  // Pending events may change the ScanControl the scan was given.
  virtual void ProcessPendingEvents() {}
};

}  // namespace snapsalvage
