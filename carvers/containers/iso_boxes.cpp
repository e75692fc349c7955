/*
 * Reads the boxes of ISO base media files: ReadIsoBox checks one header and its stated size
 * against a limit, the Find functions step from box to box by each box's end within an in-memory
 * buffer, and WalkIsoTopLevel steps the same way through a RunCursor, holding each top-level box
 * whole before moving on.
 */
#include "carvers/containers/iso_boxes.h"

#include <algorithm>

#include "scan/run_cursor.h"
#include "source/byte_order.h"

namespace snapsalvage {

std::optional<IsoBox> ReadIsoBox(std::span<const uint8_t> bytes, uint64_t at, uint64_t limit) {
  // A limit past the buffer is cut to it, so no header or size is read beyond the bytes held.
  limit = std::min<uint64_t>(limit, bytes.size());
  if (at > limit || limit - at < 8) return std::nullopt;
  IsoBox box;
  box.start = at;
  box.type = Be32(bytes.data() + at + 4);
  uint64_t size = Be32(bytes.data() + at);
  box.payload = at + 8;
  if (size == 1) {
    if (limit - at < 16) return std::nullopt;
    size = Be64(bytes.data() + at + 8);
    box.payload = at + 16;
  } else if (size == 0) {
    size = limit - at;
  }
  if (box.type == FourCc("uuid")) box.payload += 16;
  // A size smaller than its own header is refused: a uuid box stated as 20 bytes has its payload
  // at 24 and fails.
  if (size < box.payload - at || size > limit - at) return std::nullopt;
  box.end = at + size;
  return box;
}

std::optional<IsoBox> FindIsoBox(std::span<const uint8_t> bytes, uint64_t from, uint64_t to,
                                 uint32_t type) {
  // Each box read reaches at least past its header, so `from` always grows and the loop ends.
  while (const std::optional<IsoBox> box = ReadIsoBox(bytes, from, to)) {
    if (box->type == type) return box;
    from = box->end;
  }
  return std::nullopt;
}

std::optional<IsoBox> FindIsoUuidBox(std::span<const uint8_t> bytes, uint64_t from, uint64_t to,
                                     std::span<const uint8_t, 16> uuid) {
  while (const std::optional<IsoBox> box = ReadIsoBox(bytes, from, to)) {
    if (box->type == FourCc("uuid") && std::equal(uuid.begin(), uuid.end(), &bytes[box->start + 8]))
      return box;
    from = box->end;
  }
  return std::nullopt;
}

int64_t WalkIsoTopLevel(RunCursor& in, int64_t position, std::span<const uint32_t> boxes,
                        int64_t maxLength, Refusal& why) {
  for (;;) {
    // Sixteen bytes cover the 64-bit size form; the range may end before them.
    switch (in.Hold(position + 16)) {
      case WindowLoad::Done:
        break;
      case WindowLoad::RangeEnded:
        // A header cut by the range ends the file before it, as any other
        // header that is not the file's own.
        if (in.Held() < position + 8) return position;
        break;
      case WindowLoad::Failed:
        return why = Refusal::Truncated, -1;
    }
    const uint8_t* header = in.Data() + position;
    if (std::find(boxes.begin(), boxes.end(), Be32(header + 4)) == boxes.end()) return position;
    uint64_t size = Be32(header);
    if (size == 1) {
      if (in.Held() < position + 16) return position;
      size = Be64(header + 8);
      if (size < 16) return position;
    } else if (size < 8) {
      // 0 ("to the end of the file") says nothing about where that is.
      return position;
    }
    // Comparing against the room left keeps position plus size from overflowing.
    if (size > static_cast<uint64_t>(maxLength - position)) return why = Refusal::TooLarge, -1;
    const int64_t end = position + static_cast<int64_t>(size);
    if (in.Hold(end) != WindowLoad::Done) return why = Refusal::Truncated, -1;
    position = end;
  }
}

}  // namespace snapsalvage
