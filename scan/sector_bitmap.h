#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace snapsalvage {

// One bit for every sector of the source (not only the scan range): a set
// bit is a sector that a committed file, the working carver or a reserved
// directory cluster holds. The words come zeroed from the system and are
// only backed by memory where marks land, so a scan of a small range of a
// multi-terabyte disk costs what it touches.
class SectorBitmap {
 public:
  explicit SectorBitmap(int64_t lastSector)
      : lastSector_(lastSector < -1 ? -1 : lastSector),
        words_(static_cast<uint64_t*>(
            std::calloc(static_cast<size_t>((lastSector_ + 64) / 64) + 1, sizeof(uint64_t)))) {
    if (!words_) throw std::bad_alloc();
  }
  SectorBitmap(SectorBitmap&&) noexcept = default;
  SectorBitmap& operator=(SectorBitmap&&) noexcept = default;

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
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  int64_t lastSector_;
  std::unique_ptr<uint64_t[], Free> words_;
};

}  // namespace snapsalvage
