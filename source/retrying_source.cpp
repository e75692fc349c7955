/*
 * Wraps an inner source so that a failed read is tried again piece by piece, on a grid of
 * pieceBytes, each piece up to kTries times. ReadAt first passes the whole read through untouched;
 * only when that fails does it split the range at piece boundaries and hand each part to
 * ReadPiece. Every outcome is recorded in the shared ReadRetryLog under its lock, by the piece's
 * aligned byte offset.
 */
#include "source/retrying_source.h"

#include <algorithm>

namespace snapsalvage {

namespace {

// Past kMaxListed entries a place is not recorded, so the sets stay bounded.
void Note(std::unordered_set<int64_t>& pieces, int64_t offset) {
  if (pieces.size() < ReadRetryLog::kMaxListed) pieces.insert(offset);
}

}  // namespace

RetryingSource::RetryingSource(std::unique_ptr<SectorSource> inner,
                               std::shared_ptr<ReadRetryLog> log)
    : inner_(std::move(inner)), log_(std::move(log)) {
  const uint32_t reported = inner_->ReportedSectorSize();
  // A reported 4096 gives 4096-byte pieces; an image file's 0 gives 512.
  log_->pieceBytes = reported >= 512 && reported <= 65536 ? reported : 512;
}

int64_t RetryingSource::ReadPiece(uint8_t* destination, int64_t count, int64_t offset) {
  // With 512-byte pieces, offset 1300 belongs to the piece at 1024.
  const int64_t place = offset - offset % log_->pieceBytes;
  {
    const std::lock_guard<std::mutex> held(log_->lock);
    // A dead piece fails at once, without touching the inner source.
    if (log_->deadPieces.count(place)) return -1;
  }
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    const int64_t got = inner_->ReadAt(destination, count, offset);
    if (got >= 0) {
      if (attempt > 1) {
        const std::lock_guard<std::mutex> held(log_->lock);
        Note(log_->troubledPieces, place);
      }
      return got;
    }
  }
  const std::lock_guard<std::mutex> held(log_->lock);
  Note(log_->troubledPieces, place);
  Note(log_->deadPieces, place);
  return -1;
}

int64_t RetryingSource::ReadAt(void* destination, int64_t count, int64_t offset) {
  const int64_t first = inner_->ReadAt(destination, count, offset);
  if (first >= 0 || count <= 0 || offset < 0) return first;
  // Piece by piece on the piece grid, so that the places a later read
  // meets are the same pieces.
  auto* out = static_cast<uint8_t*>(destination);
  const int64_t piece = log_->pieceBytes;
  int64_t done = 0;
  bool whole = true;
  while (done < count) {
    const int64_t at = offset + done;
    // With 512-byte pieces, offset 1300 and count 1000 split into 236, 512 and 252 bytes.
    const int64_t n = std::min(count - done, piece - at % piece);
    const int64_t got = ReadPiece(out + done, n, at);
    if (got < 0) {
      whole = false;
      done += n;
      // A dead piece's bytes are stepped over, so the pieces after it are still read.
      continue;
    }
    done += got;
    if (got < n) break;  // the end of the source
  }
  // retriedReads counts only reads in which every piece came through.
  if (!whole) return -1;
  const std::lock_guard<std::mutex> held(log_->lock);
  ++log_->retriedReads;
  return done;
}

}  // namespace snapsalvage
