#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "scan/scan_progress.h"

namespace snapsalvage {

// Shows the scan's progress as one line on a terminal and turns Ctrl-C (and
// SIGTERM, SIGHUP) into Stop: the classification pass ends and the recovery passes stop at the
// next candidate, keeping every file rescued so far.
class TerminalProgress : public ScanObserver {
 public:
  TerminalProgress(ScanControl& control, std::FILE* terminal);
  ~TerminalProgress() override;

  void SearchShown(const SearchView& view) override { SearchChanged(view); }
  void SearchChanged(const SearchView& view) override;
  void SearchClosed() override { Flush(); }
  void RecoveryShown(const RecoveryView& view) override { RecoveryChanged(view); }
  void RecoveryChanged(const RecoveryView& view) override;
  void RecoveryClosed() override { Flush(); }
  void ProcessPendingEvents() override;

  bool Interrupted() const;
  // SIGINT, SIGTERM or SIGHUP, whichever asked first; 0 when none did.
  int InterruptSignal() const;

 private:
  void Show(const std::string& line);
  void Flush();

  ScanControl& control_;
  std::FILE* terminal_;  // null when not a terminal: no progress line
  std::string pending_;
  size_t shownWidth_ = 0;
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace snapsalvage
