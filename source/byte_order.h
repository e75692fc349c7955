/*
 * Decodes unsigned 16-, 32- and 64-bit integers, little- and big-endian, from a byte pointer that
 * must hold at least as many bytes as the width; the 64-bit readers join two 32-bit halves.
 */
#pragma once

#include <cstdint>

// Integers as file formats store them, read from bytes the caller holds.
namespace snapsalvage {

inline uint16_t Le16(const uint8_t* p) {
  // The shift and OR promote the bytes to int, and the cast narrows the result back to 16 bits.
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Le64(const uint8_t* p) {
  return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32;
}

inline uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t Be64(const uint8_t* p) {
  return uint64_t{Be32(p)} << 32 | Be32(p + 4);
}

}  // namespace snapsalvage
