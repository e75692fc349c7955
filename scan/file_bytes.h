#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace snapsalvage {

// One file's bytes for a check that reads them slice by slice, wherever they
// lie: in memory, or on the source along a run's sectors. A check holds only
// what it reads at a time, so a picture of hundreds of megabytes costs the
// decoder's own state and no more.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual int64_t Size() const = 0;
  // Copies up to `count` bytes from file offset `at` and returns how many:
  // fewer only at the end of the file or where the source could not be read
  // (then Failed() holds, and the file cannot be proven).
  virtual int64_t ReadAt(int64_t at, uint8_t* out, int64_t count) = 0;
  virtual bool Failed() const { return false; }
};

class MemoryFileBytes final : public FileBytes {
 public:
  explicit MemoryFileBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t ReadAt(int64_t at, uint8_t* out, int64_t count) override {
    if (at < 0 || count <= 0 || at >= Size()) return 0;
    const int64_t n = std::min(count, Size() - at);
    std::memcpy(out, bytes_.data() + at, static_cast<size_t>(n));
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace snapsalvage
