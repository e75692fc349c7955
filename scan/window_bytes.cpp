#include "scan/window_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace snapsalvage {

namespace {

// Most windows are a sector or a few: the heap serves them at once.
constexpr size_t kHeapBytes = (size_t{1} << 20) + 65536;
// Every carver caps its window below 2 GiB (its fill is counted in 32 bits).
constexpr size_t kReservedBytes = (size_t{2} << 30) + (size_t{2} << 20);
// Giving memory back costs a call into the system: only for a real amount.
constexpr size_t kForgetAtLeast = size_t{4} << 20;
constexpr size_t kPage = 4096;

}  // namespace

WindowBytes::~WindowBytes() {
  clear();
}

void WindowBytes::clear() {
  if (mapped_)
    munmap(data_, capacity_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = touched_ = 0;
  mapped_ = false;
}

void WindowBytes::Grow(size_t bytes) {
  if (bytes > kReservedBytes) throw std::length_error("carver window over 2 GiB");
  if (!mapped_ && bytes <= kHeapBytes) {
    // Not zeroed: untouched pages of a fresh block stay unbacked.
    auto* block = static_cast<uint8_t*>(std::malloc(kHeapBytes));
    if (block == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(block, data_, size_);
    std::free(data_);
    data_ = block;
    capacity_ = kHeapBytes;
    return;
  }
  void* space = mmap(nullptr, kReservedBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) throw std::bad_alloc();
  auto* reserved = static_cast<uint8_t*>(space);
  if (size_ > 0) std::memcpy(reserved, data_, size_);
  std::free(data_);
  data_ = reserved;
  capacity_ = kReservedBytes;
  mapped_ = true;
}

void WindowBytes::resize(size_t bytes) {
  if (bytes > capacity_) Grow(bytes);
  size_ = bytes;
  touched_ = std::max(touched_, bytes);
}

void WindowBytes::Forget(size_t from) {
  if (!mapped_) return;
  const size_t start = (from + kPage - 1) / kPage * kPage;
  if (touched_ <= start || touched_ - start < kForgetAtLeast) return;
  madvise(data_ + start, touched_ - start, MADV_DONTNEED);
  touched_ = start;
}

}  // namespace snapsalvage
