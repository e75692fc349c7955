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
  using Check = std::function<bool(std::span<const uint8_t>)>;
  using Save = std::function<void(std::span<const uint8_t>)>;

  // `workers` threads run checks; the scan's thread helps when the bytes
  // waiting exceed `bytesInFlight` (one job is always let in, however large).
  BackgroundChecks(int workers, size_t bytesInFlight);
  // Waits for the checks under way; files not yet saved are dropped: call
  // Finish() to save them.
  ~BackgroundChecks();
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;

  // Hands over a file's bytes; `save` runs later on this thread, from a
  // Submit, Collect or Finish call, when `check` passed, and `refused` when
  // it did not.
  // `weight` counts against the bound in place of the bytes' memory: a
  // check that reads its file itself holds nothing while it waits, yet the
  // scan should run no further ahead of the checks than with the bytes.
  void Submit(std::vector<uint8_t> bytes, Check check, Save save,
              std::function<void()> refused = {}, size_t weight = 0);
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
  size_t bytes_ = 0;
  const size_t limit_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Runs `check` on the bytes and `save` when it passes: at once when the
// context has no background checks (false when the check failed), else
// handed to them with the bytes (the answer is then true, and a check that
// fails later is counted as a refusal of the format being carved now, for
// the reason given).
bool CheckThenSave(ScanContext& context, std::vector<uint8_t> bytes, BackgroundChecks::Check check,
                   std::function<bool(std::span<const uint8_t>)> save,
                   Refusal whenRefused = Refusal::ValidationFailed);

// The same for a check that reads the file itself, slice by slice (see
// scan/run_bytes.h), and a save that writes it from the source: nothing of
// the file is held while the check waits. `length` counts against the
// checks' bound as its bytes would.
bool CheckThenSaveStreamed(ScanContext& context, int64_t length, std::function<bool()> check,
                           std::function<bool()> save,
                           Refusal whenRefused = Refusal::ValidationFailed);

// The usual pair of the two: `decodes` reads the settled run's file again
// from the source, slice by slice, and a file that passes is written from
// the source, marked decoded; `then` runs after a write that succeeded.
bool CheckThenSaveRun(ScanContext& context, const SectorList& sectors, int64_t length,
                      std::string path, std::function<bool(FileBytes&)> decodes,
                      std::function<void()> then = {});

// A save step writing the bytes as a counted rescued file at `path`, with its
// own copy of where they lie on the source; `then` runs after a write that
// succeeded.
std::function<bool(std::span<const uint8_t>)> RescuedFileWriter(ScanContext& context,
                                                                std::string path,
                                                                SourceSectors where,
                                                                std::function<void()> then = {});

// Background checks for a scan on this machine, or none on a single core.
std::shared_ptr<BackgroundChecks> MakeBackgroundChecks();

}  // namespace snapsalvage
