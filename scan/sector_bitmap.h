#pragma once

#include <cstdint>
#include <vector>

namespace snapsalvage {

// One bit for every sector of the source (not only the scan range): a set
// bit is a sector that a committed file, the working carver or a reserved
// directory cluster holds.
class SectorBitmap {
 public:
  explicit SectorBitmap(int64_t lastSector)
      : lastSector_(lastSector), words_(static_cast<size_t>((lastSector + 64) / 64), 0) {}

  // Sectors outside the source are neither marked nor markable.
  bool IsSectorMarked(int64_t n) const {
    return n >= 0 && n <= lastSector_ && (words_[n >> 6] >> (n & 63) & 1);
  }
  void MarkSector(int64_t n) {
    if (n >= 0 && n <= lastSector_) words_[n >> 6] |= 1ull << (n & 63);
  }
  void UnmarkSector(int64_t n) {
    if (n >= 0 && n <= lastSector_) words_[n >> 6] &= ~(1ull << (n & 63));
  }
  int64_t LastSector() const { return lastSector_; }

 private:
  int64_t lastSector_;
  std::vector<uint64_t> words_;
};

}  // namespace snapsalvage
