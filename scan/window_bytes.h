#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace snapsalvage {

// The bytes a carver's window holds, in one stretch of address space. Memory
// is spent only where bytes are written: a walk that claims a long body
// without reading it (a document's streams, a raw file's image data) spans
// the address space and costs nothing for it, and the space a walk has
// compacted away is given back. A window starts on the heap; beyond 1 MiB it
// moves to a reservation that never needs to move again.
class WindowBytes {
 public:
  WindowBytes() = default;
  ~WindowBytes();
  WindowBytes(const WindowBytes&) = delete;
  WindowBytes& operator=(const WindowBytes&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  operator std::span<const uint8_t>() const { return {data_, size_}; }

  // Grows or shrinks the usable size. Bytes gained were never written by
  // this window: read them only after writing them.
  void resize(size_t bytes);
  // The bytes from `from` on will not be read again before they are
  // written: their memory may go back to the system.
  void Forget(size_t from);
  // Frees everything; the window is empty after.
  void clear();

 private:
  void Grow(size_t bytes);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t touched_ = 0;  // no byte at or past it was ever handed out
  bool mapped_ = false;
};

}  // namespace snapsalvage
