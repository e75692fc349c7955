#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace snapsalvage {

// Ends a SHA-256 computation: lower-case hex, or empty when it failed.
std::string FinishSha256(EVP_MD_CTX* context);

// SHA-256 of the files a scan writes, on a thread of its own: hashing every
// rescued byte costs the scan's thread as much as reading them did, and it
// depends on nothing but the bytes. The scan hands over copies of each file's
// pieces in order; one thread takes them in that order, so no file's pieces
// are ever hashed out of turn.
class BackgroundHasher {
 public:
  // A file's digest: lower-case hex once Wait() has returned, empty when the
  // hash could not be computed.
  struct File {
    std::string hex;

   private:
    friend class BackgroundHasher;
    struct State;
    std::shared_ptr<State> state;
  };

  // The pieces waiting never exceed `bytesInFlight` (one piece is always let
  // in, however large).
  explicit BackgroundHasher(size_t bytesInFlight);
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  std::shared_ptr<File> Start();
  // Copies the bytes; waits while too many are waiting.
  void Add(const std::shared_ptr<File>& file, std::span<const uint8_t> bytes);
  void End(const std::shared_ptr<File>& file);
  // Returns once every file handed over is hashed.
  void Wait();

 private:
  struct Task {
    std::shared_ptr<File> file;
    std::vector<uint8_t> bytes;
    bool last = false;
  };
  void Push(Task task);
  void Work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  size_t bytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  const size_t limit_;
  std::thread worker_;
};

}  // namespace snapsalvage
