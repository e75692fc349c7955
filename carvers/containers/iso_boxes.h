#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "scan/carve_result.h"

namespace snapsalvage {

// One box of an ISO base media file held in memory: where it starts, where
// its payload starts (after the size, the type, a 64-bit size and a uuid's
// sixteen bytes) and where it ends, all as offsets into the bytes read.
struct IsoBox {
  uint32_t type = 0;
  uint64_t start = 0;
  uint64_t payload = 0;
  uint64_t end = 0;
};

constexpr uint32_t FourCc(const char (&name)[5]) {
  return uint32_t{static_cast<uint8_t>(name[0])} << 24 |
         uint32_t{static_cast<uint8_t>(name[1])} << 16 |
         uint32_t{static_cast<uint8_t>(name[2])} << 8 | uint32_t{static_cast<uint8_t>(name[3])};
}

// The box at `at`, when its header lies within [at, limit) and its stated
// size keeps it there. A size of 0 ("to the end") is taken as reaching
// `limit`, which is what it means inside a parent.
std::optional<IsoBox> ReadIsoBox(std::span<const uint8_t> bytes, uint64_t at, uint64_t limit);

// The first child of type `type` among the boxes that fill [from, to).
std::optional<IsoBox> FindIsoBox(std::span<const uint8_t> bytes, uint64_t from, uint64_t to,
                                 uint32_t type);

// The same for a uuid box by its sixteen-byte identifier.
std::optional<IsoBox> FindIsoUuidBox(std::span<const uint8_t> bytes, uint64_t from, uint64_t to,
                                     std::span<const uint8_t, 16> uuid);

class RunCursor;

// The length of a file whose top-level boxes, each held whole by the cursor
// (which has not moved from the file's first byte), follow its "ftyp" box
// (`position` bytes): the walk ends at a header whose type is not among
// `boxes`, of unknown size, or cut by the end of the range. -1 with `why`
// when a box cannot be read or would take the file beyond `maxLength`.
int64_t WalkIsoTopLevel(RunCursor& in, int64_t position, std::span<const uint32_t> boxes,
                        int64_t maxLength, Refusal& why);

}  // namespace snapsalvage
