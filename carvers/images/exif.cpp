/*
 * Reads shooting times and thumbnails out of EXIF data through a reader that fails any read past
 * the end of its span. For a JPEG it walks the marker segments from offset 2 to the first APP1,
 * giving up at start of scan, and hands on the TIFF structure that follows the six-byte header.
 * The TIFF readers check the byte order and the number 42, follow a chain of IFD tags from the
 * first IFD, and parse the text found there as a 19-character date and time. AcceptShootingTime
 * holds a parsed time against the scan's date range.
 */
#include "carvers/images/exif.h"

#include <cstdlib>
#include <initializer_list>

#include "scan/date_time.h"
#include "settings/data_file.h"

namespace snapsalvage {

namespace {

// Bounds-checked reads over the stream; any read past its end ends the search.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Seek(uint64_t position) {
    if (position > bytes_.size()) return false;
    position_ = position;
    return true;
  }
  uint64_t Position() const { return position_; }
  bool Skip(uint64_t n) { return Seek(position_ + n); }
  bool Bytes(uint8_t* out, size_t n) {
    if (position_ + n > bytes_.size()) return false;
    for (size_t i = 0; i < n; ++i) out[i] = bytes_[position_ + i];
    position_ += n;
    return true;
  }
  bool U16(bool bigEndian, uint32_t& value) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    value = bigEndian ? (b[0] << 8 | b[1]) : (b[1] << 8 | b[0]);
    return true;
  }
  bool U32(bool bigEndian, uint32_t& value) {
    uint32_t hi = 0, lo = 0;
    // The value is read as two 16-bit halves, high first for big-endian and low first for
    // little-endian: bytes 01 02 03 04 give 0x01020304 big-endian and 0x04030201 little-endian.
    if (bigEndian ? !(U16(true, hi) && U16(true, lo)) : !(U16(false, lo) && U16(false, hi)))
      return false;
    value = hi << 16 | lo;
    return true;
  }
  std::span<const uint8_t> Rest() const { return bytes_.subspan(position_); }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

// Finds `tag` among the entries of the IFD at the reader's position and
// leaves the reader at TIFF base + its value.
bool FollowTag(ByteReader& in, bool be, uint64_t base, uint32_t tag) {
  uint32_t count = 0;
  if (!in.U16(be, count) || count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entryTag = 0, type = 0, n = 0, value = 0;
    if (!in.U16(be, entryTag) || !in.U16(be, type) || !in.U32(be, n) || !in.U32(be, value))
      return false;
    // The value field is taken as an offset from base, whatever the entry's type or count.
    if (entryTag == tag) return in.Seek(base + value);
  }
  return false;
}

}  // namespace

bool ReadExifShootingTime(std::span<const uint8_t> jpeg, double& value, std::string& text) {
  value = kNoTime;
  ByteReader in(jpeg);
  if (!in.Seek(2)) return false;
  for (;;) {
    uint8_t marker[2];
    if (!in.Bytes(marker, 2) || marker[0] != 0xFF || marker[1] == 0xDA) return false;
    if (marker[1] == 0xE1) break;
    uint32_t length = 0;
    // A segment's length counts its own two bytes, so a length of 2 skips nothing more, and a
    // length below 2 ends the search.
    if (!in.U16(true, length) || length < 2 || !in.Skip(length - 2)) return false;
  }
  uint32_t segmentLength = 0;
  // The segment length is not used as a bound here: the TIFF data handed on runs to the end of the
  // JPEG.
  if (!in.U16(true, segmentLength) || !in.Skip(6)) return false;
  return ReadTiffShootingTime(in.Rest(), value, text);
}

std::span<const uint8_t> ExifThumbnail(std::span<const uint8_t> jpeg) {
  ByteReader in(jpeg);
  if (!in.Seek(2)) return {};
  uint32_t segmentLength = 0;
  for (;;) {
    uint8_t marker[2];
    if (!in.Bytes(marker, 2) || marker[0] != 0xFF || marker[1] == 0xDA) return {};
    if (!in.U16(true, segmentLength) || segmentLength < 2) return {};
    if (marker[1] == 0xE1) break;
    if (!in.Skip(segmentLength - 2)) return {};
  }
  // "Exif\0\0", then the TIFF structure to the segment's end.
  const uint64_t tiffAt = in.Position() + 6;
  // The TIFF data is the segment minus its length field and header, so a segment length of 100
  // gives 92 bytes.
  if (segmentLength < 8 || tiffAt + (segmentLength - 8) > jpeg.size()) return {};
  const std::span<const uint8_t> tiff = jpeg.subspan(tiffAt, segmentLength - 8);
  ByteReader t(tiff);
  uint8_t order[2];
  if (!t.Bytes(order, 2)) return {};
  const bool be = order[0] == 'M' && order[1] == 'M';
  if (!be && !(order[0] == 'I' && order[1] == 'I')) return {};
  uint32_t magic = 0, ifd0 = 0, entries = 0, ifd1 = 0;
  // Skips the first IFD's 12-byte entries to reach its link to the next IFD; a link of zero means
  // there is no next IFD and no thumbnail.
  if (!t.U16(be, magic) || magic != 42 || !t.U32(be, ifd0) || !t.Seek(ifd0) ||
      !t.U16(be, entries) || !t.Skip(uint64_t{entries} * 12) || !t.U32(be, ifd1) || ifd1 == 0 ||
      !t.Seek(ifd1) || !t.U16(be, entries))
    return {};
  uint32_t offset = 0, length = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t tag = 0, type = 0, n = 0, value = 0;
    if (!t.U16(be, tag) || !t.U16(be, type) || !t.U32(be, n) || !t.U32(be, value)) return {};
    // These tags give the thumbnail's offset and length within the TIFF data; if a tag repeats,
    // its last entry counts.
    if (tag == 0x0201) offset = value;
    if (tag == 0x0202) length = value;
  }
  if (length == 0 || uint64_t{offset} + length > tiff.size()) return {};
  return tiff.subspan(offset, length);
}

namespace {

// Follows `path`, a chain of IFD tags from the first IFD, and reads the last
// one's text as a shooting time. The text runs to its NUL or to the end of
// the bytes.
bool ReadTiffDateAlong(std::span<const uint8_t> tiff, std::initializer_list<uint32_t> path,
                       double& value, std::string& text) {
  value = kNoTime;
  ByteReader in(tiff);
  uint8_t order[2];
  if (!in.Bytes(order, 2)) return false;
  const bool be = order[0] == 'M' && order[1] == 'M';
  if (!be && !(order[0] == 'I' && order[1] == 'I')) return false;
  uint32_t magic = 0, ifd0 = 0;
  if (!in.U16(be, magic) || magic != 42 || !in.U32(be, ifd0) || !in.Seek(ifd0)) return false;
  for (const uint32_t tag : path)
    if (!FollowTag(in, be, 0, tag)) return false;
  std::string raw;
  for (const uint8_t byte : in.Rest()) {
    if (byte == 0) break;
    raw += static_cast<char>(byte);
  }
  text = TrimText(raw);
  return ParseExifDateTime(text, value);
}

}  // namespace

bool ReadTiffShootingTime(std::span<const uint8_t> tiff, double& value, std::string& text) {
  return ReadTiffDateAlong(tiff, {0x8769, 0x9003}, value, text);
}

bool ReadExifIfdShootingTime(std::span<const uint8_t> tiff, double& value, std::string& text) {
  // For data whose first IFD already holds tag 0x9003, as Canon's CMT2 box does, one step is
  // enough.
  return ReadTiffDateAlong(tiff, {0x9003}, value, text);
}

bool ParseExifDateTime(const std::string& text, double& value) {
  value = kNoTime;
  if (text.size() != 19) return false;
  // Digits only; the separators at 5, 8, 11, 14 and 17 (from 1) are ignored.
  auto field = [&](size_t from, size_t length) {
    int number = 0;
    for (size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      number = number * 10 + (text[i] - '0');
    }
    return number;
  };
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  // A field holding a non-digit comes back as -1 and fails these range checks too, as does a day
  // past its month's end.
  if (year < 1900 || year > 2999 || !IsValidCivilDate(year, month, day) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return false;
  value = EncodeDateTime(year, month, day, hour, minute, second);
  return true;
}

bool AcceptShootingTime(const ScanSettings& settings, double time) {
  // A negative time passes at once when undated photos are included; otherwise it is held to the
  // range below like any other time.
  if (time < 0 && settings.includeUndated) return true;
  // With no lower limit (-1.0) an undated photo passes here too.
  return settings.dateFrom <= time && time < settings.dateTo + 1.0;
}

}  // namespace snapsalvage
