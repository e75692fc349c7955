#include "scan/background_checks.h"

#include <algorithm>
#include <utility>

#include "scan/scan_context.h"

namespace snapsalvage {

namespace {

// Enough for a few large photos waiting at once; memory stays well inside
// what the scan may use besides its bitmap.
constexpr size_t kBytesInFlight = 8u << 20;

// A decoder that failed on a file in a fresh process too has cost the
// rescue that file: the end message counts it apart from the refusals, and
// the report's refusals for that reason add up to the same.
void CountLoss(ScanContext& context, Refusal why) {
  if (why == Refusal::DecoderFailed) ++context.decoderFailures;
}

}  // namespace

struct BackgroundChecks::Job {
  enum class State { Waiting, Running, Done };
  size_t held = 0;  // the file's length, against the bound
  Check check;
  Save save;
  std::function<void()> refused;
  State state = State::Waiting;
  bool passed = false;
};

BackgroundChecks::BackgroundChecks(int workers, size_t bytesInFlight) : limit_(bytesInFlight) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

BackgroundChecks::~BackgroundChecks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_)  // nobody starts these any more
      if (job->state == Job::State::Waiting) job->state = Job::State::Done;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool BackgroundChecks::RunOneLocked(std::unique_lock<std::mutex>& lock) {
  const auto found = std::find_if(jobs_.begin(), jobs_.end(), [](const std::unique_ptr<Job>& job) {
    return job->state == Job::State::Waiting;
  });
  if (found == jobs_.end()) return false;
  Job& job = **found;  // stays in place until it is Done and collected
  job.state = Job::State::Running;
  lock.unlock();
  bool passed = false;
  try {
    passed = job.check();
  } catch (...) {
    // A check that cannot finish (out of memory) proves nothing.
  }
  lock.lock();
  job.passed = passed;
  job.state = Job::State::Done;
  changed_.notify_all();
  return true;
}

void BackgroundChecks::CollectLocked(std::unique_lock<std::mutex>& lock) {
  while (!jobs_.empty() && jobs_.front()->state == Job::State::Done) {
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    bytes_ -= job->held;
    lock.unlock();
    if (job->passed)
      job->save();
    else if (job->refused)
      job->refused();
    lock.lock();
  }
}

void BackgroundChecks::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_)
    if (!RunOneLocked(lock)) changed_.wait(lock);
}

void BackgroundChecks::Submit(size_t length, Check check, Save save,
                              std::function<void()> refused) {
  auto job = std::make_unique<Job>();
  job->held = length;
  job->check = std::move(check);
  job->save = std::move(save);
  job->refused = std::move(refused);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    CollectLocked(lock);
    if (jobs_.empty() || bytes_ + job->held <= limit_) break;
    // Over the limit: lend a hand rather than wait idle.
    if (!RunOneLocked(lock)) changed_.wait(lock);
  }
  bytes_ += job->held;
  jobs_.push_back(std::move(job));
  if (workers_.empty()) {
    RunOneLocked(lock);
    CollectLocked(lock);
    return;
  }
  lock.unlock();
  changed_.notify_all();
}

void BackgroundChecks::Collect() {
  std::unique_lock<std::mutex> lock(mutex_);
  CollectLocked(lock);
}

void BackgroundChecks::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    CollectLocked(lock);
    if (jobs_.empty()) return;
    if (!RunOneLocked(lock)) changed_.wait(lock);
  }
}

size_t BackgroundChecks::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

bool CheckThenSave(ScanContext& context, CheckedSave job) {
  if (!context.checks) {
    if (!job.check()) {
      CountLoss(context, job.whenRefused);
      return false;
    }
    // A file the folder would not take is counted among the failed writes.
    job.save();
    return true;
  }
  context.checks->Submit(
      static_cast<size_t>(std::max<int64_t>(job.length, 0)), std::move(job.check),
      [save = std::move(job.save)] { save(); },
      [&context, format = context.carving, whenRefused = job.whenRefused] {
        context.refusals.Add(format, whenRefused);
        CountLoss(context, whenRefused);
      });
  return true;
}

std::shared_ptr<BackgroundChecks> MakeBackgroundChecks() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores < 2) return nullptr;
  return std::make_shared<BackgroundChecks>(1, kBytesInFlight);
}

}  // namespace snapsalvage
