#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "source/sector_source.h"

namespace snapsalvage {

// What the retries met since the log was last cleared. Places are byte
// offsets of pieces of `pieceBytes`, each listed once.
// Checks beside the scan read the source on threads of their own; the log
// is only written where a read failed, under its lock.
struct ReadRetryLog {
  std::mutex lock;
  int64_t pieceBytes = 512;
  // Reads that failed and were then delivered whole by trying again.
  int64_t retriedReads = 0;
  // Pieces that failed at least once, whether a retry brought them back or
  // not: the data a file holds there came through a failing drive.
  std::unordered_set<int64_t> troubledPieces;
  // Pieces that failed every try: asked again, they fail at once, so a
  // damaged area costs its tries only once.
  std::unordered_set<int64_t> deadPieces;
  static constexpr size_t kMaxListed = size_t{1} << 20;

  void Clear() {
    const std::lock_guard<std::mutex> held(lock);
    retriedReads = 0;
    troubledPieces.clear();
    deadPieces.clear();
  }
};

// A source that tries a failed read again before anything reads its bytes:
// failing media (a worn card, a loose cable) often deliver on the next try.
// A read that fails is retried piece by piece, a logical sector at a time,
// so one damaged sector costs only itself; each piece gets a bounded number
// of tries, as imaging tools give them.
class RetryingSource final : public SectorSource {
 public:
  static constexpr int kTries = 4;

  RetryingSource(std::unique_ptr<SectorSource> inner, std::shared_ptr<ReadRetryLog> log);

  int64_t Size() const override { return inner_->Size(); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override;
  uint32_t ReportedSectorSize() const override { return inner_->ReportedSectorSize(); }
  StorageIdentity Storage() const override { return inner_->Storage(); }
  bool FileIdentity(dev_t& device, ino_t& inode) const override {
    return inner_->FileIdentity(device, inode);
  }

 private:
  // Bytes within one piece, tried up to kTries times: the bytes read, short
  // at the end of the source, or -1.
  int64_t ReadPiece(uint8_t* destination, int64_t count, int64_t offset);

  std::unique_ptr<SectorSource> inner_;
  std::shared_ptr<ReadRetryLog> log_;
};

}  // namespace snapsalvage
