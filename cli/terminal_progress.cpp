#include "cli/terminal_progress.h"

#include <csignal>

namespace snapsalvage {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

// Ctrl-C, a `kill` and a closed terminal all ask the same thing: stop, keep
// what was done, say so. The first signal is the one the exit code names.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void OnInterrupt(int signal) {
  if (!gInterrupted) gInterrupted = signal;
}

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

TerminalProgress::TerminalProgress(ScanControl& control, std::FILE* terminal)
    : control_(control), terminal_(terminal) {
  gInterrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

TerminalProgress::~TerminalProgress() {
  Flush();
  // A second signal while the end is written must not cut it short: it is
  // only remembered now, and what follows ends soon anyway.
}

bool TerminalProgress::Interrupted() const {
  return gInterrupted != 0;
}

int TerminalProgress::InterruptSignal() const {
  return gInterrupted;
}

void TerminalProgress::SearchChanged(const SearchView& view) {
  pending_ = view.sector + "  " + view.percent + "  " + view.third;
  if (!view.timing.empty()) pending_ += "  " + view.timing;
}

void TerminalProgress::RecoveryChanged(const RecoveryView& view) {
  pending_ = view.progress + "  " + view.sector + "  " + view.success;
  if (!view.timing.empty()) pending_ += "  " + view.timing;
}

void TerminalProgress::ProcessPendingEvents() {
  if (gInterrupted) {
    control_.searchCancelled = true;
    control_.runState = RunState::StopRequested;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - lastShown_ >= kRedrawInterval) {
    lastShown_ = now;
    Show(pending_);
  }
}

void TerminalProgress::Show(const std::string& line) {
  if (!terminal_ || line.empty()) return;
  std::string text = "\r" + line;
  if (line.size() < shownWidth_) text += std::string(shownWidth_ - line.size(), ' ');
  shownWidth_ = line.size();
  std::fputs(text.c_str(), terminal_);
  std::fflush(terminal_);
}

void TerminalProgress::Flush() {
  if (!terminal_ || shownWidth_ == 0) return;
  Show(pending_);
  std::fputc('\n', terminal_);
  shownWidth_ = 0;
}

}  // namespace snapsalvage
