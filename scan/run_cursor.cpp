#include "scan/run_cursor.h"

#include <algorithm>

namespace snapsalvage {

namespace {
// A read pass holds no more than this at once (the progress line is
// refreshed every 200 sectors whatever the window keeps).
constexpr int64_t kReadPassBytes = int64_t{1} << 20;
constexpr int64_t kProgressSectors = 60;
}  // namespace

bool RunCursor::Load(int64_t bytes) {
  // The run holds a sector that could not be read and the window does
  // not: a sector loaded after it would stand in its place.
  if (unreadable_) return rangeEnded_ = false, false;
  // What lies before the next byte is never looked at again.
  run_.DiscardBefore(at_);
  while (Held() < bytes) {
    int64_t next = 0;
    rangeEnded_ = !run_.NextFreeSector(next);
    if (rangeEnded_) return false;
    unreadable_ = !run_.LoadSector(true);
    if (unreadable_) return false;
  }
  return true;
}

bool RunCursor::PassUnread(int64_t bytes, int64_t readTail) {
  if (unreadable_ && bytes > Held()) return rangeEnded_ = false, false;
  const int64_t held = std::min(Held(), bytes);
  at_ += held;
  bytes -= held;
  const int64_t sectorBytes = run_.Context().bytesPerSector;
  for (; bytes - readTail >= sectorBytes; bytes -= sectorBytes) {
    if (!run_.SkipSector()) return rangeEnded_ = true, false;
    skipped_ += sectorBytes;
  }
  if (bytes == 0) return true;
  if (!Need(bytes)) return false;
  at_ += bytes;
  return true;
}

bool RunCursor::PassRead(int64_t bytes) {
  while (bytes > Held()) {
    bytes -= Held();
    at_ += Held();
    if (!Need(std::min(bytes, kReadPassBytes))) return false;
  }
  at_ += bytes;
  return true;
}

int64_t RunCursor::Reachable() const {
  const ScanContext& context = run_.Context();
  const int64_t rangeEnd = (context.rangeLastSector + 1) * int64_t{context.bytesPerSector};
  return Held() + std::max<int64_t>(0, rangeEnd - run_.DeviceOffset());
}

void RunCursor::ReportProgress() {
  if (Offset() - reportedAt_ <= kProgressSectors * run_.Context().bytesPerSector) return;
  reportedAt_ = Offset();
  run_.ReportProgress();
}

}  // namespace snapsalvage
