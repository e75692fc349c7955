#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "scan/file_bytes.h"
#include "scan/rescued_output.h"

namespace snapsalvage {

struct ScanContext;

// Decoding a picture whole is the costliest step of a rescue, and by the time
// it runs the carver has already settled which sectors the file owns: the
// verdict decides only whether the file is written. So the decode can run on
// another core while the scan goes on. Files are still written on the scan's
// own thread, in the order they were handed in, so the output step needs no
// locking and sees the same sequence as without this.
class BackgroundChecks {
 public:
  // A check reads its file itself (from the source, slice by slice), so a
  // job holds no bytes while it waits.
  using Check = std::function<bool()>;
  using Save = std::function<void()>;

  // `workers` threads run checks; the scan's thread helps when the lengths
  // of the files waiting exceed `bytesInFlight` (one job is always let in,
  // however large).
  BackgroundChecks(int workers, size_t bytesInFlight);
  // Waits for the checks under way; files not yet saved are dropped: call
  // Finish() to save them.
  ~BackgroundChecks();
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;

  // Hands over a file's check; `save` runs later on this thread, from a
  // Submit, Collect or Finish call, when `check` passed, and `refused` when
  // it did not. `length`, the file's, counts against the bound: the scan
  // runs no further ahead of the checks than if the bytes were held.
  void Submit(size_t length, Check check, Save save, std::function<void()> refused = {});
  // Saves the files whose checks have ended, up to the first still running.
  void Collect();
  // Runs every check still waiting and saves what passed.
  void Finish();
  // Files handed in and not yet saved or dropped.
  size_t Pending();

 private:
  struct Job;
  bool RunOneLocked(std::unique_lock<std::mutex>& lock);
  void CollectLocked(std::unique_lock<std::mutex>& lock);
  void Work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Job>> jobs_;  // in the order handed in
  size_t bytes_ = 0;                       // the lengths of the files waiting
  const size_t limit_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// A file's check and the save that follows when it passes. The check reads
// the file itself, slice by slice (see scan/run_bytes.h), and the save
// writes it from the source: nothing of the file is held while the check
// waits.
struct CheckedSave {
  int64_t length = 0;  // the file's, against the checks' bound
  std::function<bool()> check;
  std::function<bool()> save;
  // What a check that fails later counts as, for the format carved now.
  Refusal whenRefused = Refusal::ValidationFailed;
};

// Runs the check and then the save when it passes: at once when the context
// has no background checks (false when the check failed), else handed to
// them (the answer is then true, and a check that fails later is counted as
// a refusal of the format being carved now; a file lost to a failed decoder
// is counted in the context's decoderFailures).
bool CheckThenSave(ScanContext& context, CheckedSave job);

// Background checks for a scan on this machine, or none on a single core.
std::shared_ptr<BackgroundChecks> MakeBackgroundChecks();

}  // namespace snapsalvage
