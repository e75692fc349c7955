#pragma once

#include <cstdint>

namespace snapsalvage {

// Whether a file of `fileLength` bytes can hold the picture its header
// states. Up to 2^26 pixels (67 MP: every screen, and every camera but a
// few medium-format backs and 200 MP phone modes) any size passes. Beyond
// that the file must hold a byte for every 1,024 pixels: a photo spends a
// byte on 1 to 20 of them, a scanned page or a drawing that packs well one
// on a few hundred; a header that states 16383 x 16383 over 38 bytes packs
// seven million, and its decode would draw a gigabyte of nothing.
inline bool HoldsStatedPicture(uint64_t width, uint64_t height, int64_t fileLength) {
  constexpr uint64_t kFreePixels = uint64_t{1} << 26;
  constexpr uint64_t kPixelsPerByte = 1024;
  // Sides beyond 2^32 say nothing a real header says, and would overflow.
  if (width >> 32 || height >> 32) return false;
  const uint64_t pixels = width * height;
  if (pixels <= kFreePixels) return true;
  return fileLength > 0 && pixels / kPixelsPerByte <= static_cast<uint64_t>(fileLength);
}

}  // namespace snapsalvage
