/*
 * Reads a file spread over a list of sector stretches back from the source through one reused 256
 * KiB slice. ReadAt copies from the slice and calls Refill for any offset the slice lacks. Refill
 * maps file offsets to device offsets a stretch at a time. Once a read fails, every later ReadAt
 * returns 0.
 */
#include "scan/run_bytes.h"

#include <algorithm>
#include <cstring>

namespace snapsalvage {

namespace {
// Decoders ask for a few bytes at a time: reads go to the source in slices.
constexpr int64_t kSliceBytes = 262144;
}  // namespace

RunBytes::RunBytes(SectorSource& source, SectorList sectors, int64_t bytesPerSector, int64_t length)
    : source_(source),
      sectors_(std::move(sectors)),
      bytesPerSector_(bytesPerSector),
      length_(
          std::clamp<int64_t>(length, 0, static_cast<int64_t>(sectors_.size()) * bytesPerSector)) {}

bool RunBytes::Refill(int64_t at) {
  if (slice_.empty()) slice_.resize(static_cast<size_t>(kSliceBytes));
  const int64_t want = std::min(kSliceBytes, length_ - at);
  int64_t filled = 0;
  while (filled < want) {
    const int64_t offset = at + filled;
    const int64_t index = offset / bytesPerSector_;
    const SectorList::Stretch& holding = sectors_.Holding(index);
    const int64_t stretchEnd = (holding.index + holding.count) * bytesPerSector_;
    const int64_t piece = std::min(want - filled, stretchEnd - offset);
    // For example, with 512-byte sectors, file offset 3000 is sector 5 plus 440 bytes; if the
    // stretch begins at file sector 4 and device sector 1000, the device offset is 1001 * 512 +
    // 440.
    const int64_t device =
        (holding.first + (index - holding.index)) * bytesPerSector_ + offset % bytesPerSector_;
    if (source_.ReadAt(slice_.data() + filled, piece, device) != piece) return false;
    filled += piece;
  }
  sliceStart_ = at;
  sliceLength_ = filled;
  return true;
}

int64_t RunBytes::ReadAt(int64_t at, uint8_t* out, int64_t count) {
  int64_t done = 0;
  // Stops short at the file's end.
  while (done < count && at + done < length_ && !failed_) {
    const int64_t offset = at + done;
    if (offset < sliceStart_ || offset >= sliceStart_ + sliceLength_) {
      if (!Refill(offset)) {
        failed_ = true;
        break;
      }
    }
    const int64_t n = std::min(count - done, sliceStart_ + sliceLength_ - offset);
    std::memcpy(out + done, slice_.data() + (offset - sliceStart_), static_cast<size_t>(n));
    done += n;
  }
  return done;
}

}  // namespace snapsalvage
