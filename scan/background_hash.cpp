#include "scan/background_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace snapsalvage {

std::string FinishSha256(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

struct BackgroundHasher::File::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free};
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
};

BackgroundHasher::BackgroundHasher(size_t bytesInFlight)
    : limit_(bytesInFlight), worker_([this] { Work(); }) {}

BackgroundHasher::~BackgroundHasher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::shared_ptr<BackgroundHasher::File> BackgroundHasher::Start() {
  auto file = std::make_shared<File>();
  file->state = std::make_shared<File::State>();
  return file;
}

void BackgroundHasher::Add(const std::shared_ptr<File>& file, std::span<const uint8_t> bytes) {
  // A file held whole in memory comes as one piece of up to 100 MiB: copied
  // over in slices, it never needs a second copy of itself.
  constexpr size_t kSlice = 1u << 20;
  for (size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::span<const uint8_t> slice = bytes.subspan(at, std::min(kSlice, bytes.size() - at));
    Push({file, std::vector<uint8_t>(slice.begin(), slice.end()), false});
  }
}

void BackgroundHasher::End(const std::shared_ptr<File>& file) {
  Push({file, {}, true});
}

void BackgroundHasher::Push(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return tasks_.empty() || bytes_ + task.bytes.size() <= limit_; });
  bytes_ += task.bytes.size();
  tasks_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_all();
}

void BackgroundHasher::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return tasks_.empty() && !busy_; });
}

void BackgroundHasher::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, nothing left
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    // Only this thread touches a file's state once it has been handed over.
    const std::shared_ptr<File> file = std::move(task.file);
    File::State& state = *file->state;
    state.ok = state.ok &&
               EVP_DigestUpdate(state.context.get(), task.bytes.data(), task.bytes.size()) == 1;
    std::string hex;
    if (task.last && state.ok) hex = FinishSha256(state.context.get());
    const size_t done = task.bytes.size();
    task.bytes = {};
    lock.lock();
    if (task.last) file->hex = std::move(hex);
    bytes_ -= done;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace snapsalvage
