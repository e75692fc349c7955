#include "carvers/images/heif.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "carvers/containers/iso_boxes.h"
#include "carvers/images/exif.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxLength = 104857600;  // a picture is held to 100 MiB

// Major brands of still pictures and picture sequences. "mif1" and "msf1"
// are the generic ones phones write too.
constexpr char kHeicBrands[][5] = {"heic", "heix", "hevc", "heim", "heis",
                                   "hevm", "hevs", "mif1", "msf1"};
constexpr char kAvifBrands[][5] = {"avif", "avis"};

bool BrandIn(const uint8_t* brand, std::span<const char[5]> brands) {
  return std::any_of(brands.begin(), brands.end(),
                     [brand](const char* name) { return std::memcmp(brand, name, 4) == 0; });
}

FileTypeCode RecogniseHeif(const uint8_t* s) {
  if (s[0] != 0 || s[1] != 0 || std::memcmp(s + 4, "ftyp", 4) != 0) return kNoType;
  return BrandIn(s + 8, kHeicBrands) || BrandIn(s + 8, kAvifBrands) ? Heif : kNoType;
}

// The boxes a HEIF file holds at its top level; anything else ends it.
constexpr uint32_t kHeifTopLevelBoxes[] = {FourCc("meta"), FourCc("mdat"), FourCc("moov"),
                                           FourCc("free"), FourCc("skip"), FourCc("uuid"),
                                           FourCc("wide"), FourCc("pdin")};

// Reads an unsigned field of 0, 4 or 8 bytes, as the item location box sizes
// them; false past `end`.
bool ReadSized(std::span<const uint8_t> bytes, uint64_t& at, uint64_t end, unsigned size,
               uint64_t& value) {
  if (size != 0 && size != 4 && size != 8) return false;
  if (end - at < size) return false;
  value = size == 8 ? Be64(&bytes[at]) : size == 4 ? Be32(&bytes[at]) : 0;
  at += size;
  return true;
}

bool ReadU16(std::span<const uint8_t> bytes, uint64_t& at, uint64_t end, uint32_t& value) {
  if (end - at < 2) return false;
  value = Be16(&bytes[at]);
  at += 2;
  return true;
}

bool ReadU32(std::span<const uint8_t> bytes, uint64_t& at, uint64_t end, uint32_t& value) {
  if (end - at < 4) return false;
  value = Be32(&bytes[at]);
  at += 4;
  return true;
}

// Where one item's data lies: in the file, or in the meta box's "idat".
struct ItemExtent {
  uint32_t item = 0;
  bool inIdat = false;
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: to the end of the file
};

// Every extent of the item location box; nullopt when it does not parse.
std::optional<std::vector<ItemExtent>> ReadItemLocations(std::span<const uint8_t> bytes,
                                                         const IsoBox& iloc) {
  uint64_t at = iloc.payload;
  const uint64_t end = iloc.end;
  if (end - at < 6) return std::nullopt;
  const uint8_t version = bytes[at];
  if (version > 2) return std::nullopt;
  const unsigned offsetSize = bytes[at + 4] >> 4, lengthSize = bytes[at + 4] & 15;
  const unsigned baseSize = bytes[at + 5] >> 4;
  const unsigned indexSize = version >= 1 ? bytes[at + 5] & 15 : 0;
  at += 6;
  uint32_t count = 0;
  if (version < 2 ? !ReadU16(bytes, at, end, count) : !ReadU32(bytes, at, end, count))
    return std::nullopt;
  std::vector<ItemExtent> extents;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t item = 0, method = 0, reference = 0, extentCount = 0;
    if (version < 2 ? !ReadU16(bytes, at, end, item) : !ReadU32(bytes, at, end, item))
      return std::nullopt;
    if (version >= 1 && !ReadU16(bytes, at, end, method)) return std::nullopt;
    uint64_t base = 0;
    if (!ReadU16(bytes, at, end, reference) || !ReadSized(bytes, at, end, baseSize, base) ||
        !ReadU16(bytes, at, end, extentCount))
      return std::nullopt;
    for (uint32_t e = 0; e < extentCount; ++e) {
      uint64_t index = 0, offset = 0, length = 0;
      if ((indexSize && !ReadSized(bytes, at, end, indexSize, index)) ||
          !ReadSized(bytes, at, end, offsetSize, offset) ||
          !ReadSized(bytes, at, end, lengthSize, length))
        return std::nullopt;
      // Method 2 points into other items; only 0 (file) and 1 (idat) place
      // bytes, and only data in this file (reference 0) is this file's.
      if ((method & 15) > 1 || reference != 0) continue;
      if (base > UINT64_MAX - offset) return std::nullopt;
      extents.push_back({item, (method & 15) == 1, base + offset, length});
    }
  }
  return extents;
}

// The item id of the first item of type "Exif", or 0.
uint32_t FindExifItem(std::span<const uint8_t> bytes, const IsoBox& iinf) {
  uint64_t at = iinf.payload;
  if (iinf.end - at < 4) return 0;
  const uint8_t version = bytes[at];
  at += 4;
  at += version == 0 ? 2 : 4;
  while (const std::optional<IsoBox> infe = ReadIsoBox(bytes, at, iinf.end)) {
    at = infe->end;
    if (infe->type != FourCc("infe") || infe->end - infe->payload < 12) continue;
    const uint8_t infeVersion = bytes[infe->payload];
    if (infeVersion < 2) continue;
    uint64_t p = infe->payload + 4;
    const uint32_t id = infeVersion == 2 ? Be16(&bytes[p]) : Be32(&bytes[p]);
    p += (infeVersion == 2 ? 2 : 4) + 2;
    if (infe->end - p >= 4 && Be32(&bytes[p]) == FourCc("Exif")) return id;
  }
  return 0;
}

struct MetaLayout {
  IsoBox meta;
  std::vector<ItemExtent> extents;
  std::optional<IsoBox> idat;
  uint32_t exifItem = 0;
};

// The meta box of a whole file and what its item boxes say; nullopt when
// there is none or its item locations do not parse.
std::optional<MetaLayout> ReadMeta(std::span<const uint8_t> file) {
  std::optional<IsoBox> ftyp = ReadIsoBox(file, 0, file.size());
  if (!ftyp) return std::nullopt;
  const std::optional<IsoBox> meta = FindIsoBox(file, ftyp->end, file.size(), FourCc("meta"));
  // A full box: version and flags come before its children.
  if (!meta || meta->end - meta->payload < 4) return std::nullopt;
  MetaLayout layout{*meta, {}, std::nullopt, 0};
  const uint64_t children = meta->payload + 4;
  const std::optional<IsoBox> iloc = FindIsoBox(file, children, meta->end, FourCc("iloc"));
  if (!iloc) return std::nullopt;
  std::optional<std::vector<ItemExtent>> extents = ReadItemLocations(file, *iloc);
  if (!extents) return std::nullopt;
  layout.extents = std::move(*extents);
  layout.idat = FindIsoBox(file, children, meta->end, FourCc("idat"));
  if (const std::optional<IsoBox> iinf = FindIsoBox(file, children, meta->end, FourCc("iinf")))
    layout.exifItem = FindExifItem(file, *iinf);
  return layout;
}

// Whether every byte the items place lies within the file as walked: a
// picture whose data lies beyond is cut short, not complete.
bool ItemsWithin(const MetaLayout& layout, uint64_t length) {
  for (const ItemExtent& extent : layout.extents) {
    const uint64_t limit =
        extent.inIdat ? (layout.idat ? layout.idat->end - layout.idat->payload : 0) : length;
    if (extent.offset > limit || extent.length > limit - extent.offset) return false;
  }
  return true;
}

std::span<const uint8_t> ExifItemBytes(std::span<const uint8_t> file, const MetaLayout& layout) {
  for (const ItemExtent& extent : layout.extents) {
    if (extent.item != layout.exifItem) continue;
    const uint64_t base = extent.inIdat ? (layout.idat ? layout.idat->payload : file.size()) : 0;
    const uint64_t from = base + extent.offset;
    if (from > file.size()) return {};
    const uint64_t left = file.size() - from;
    return file.subspan(from, extent.length == 0 ? left : std::min(extent.length, left));
  }
  return {};
}

constexpr SampleBytes kHeifStart[] = {{.at = 0,
                                       .bytes = "\x00\x00\x00\x18"
                                                "ftypheic"sv}};
constexpr TypeCodeRole kHeifCodes[] = {
    {.code = Heif,
     .carve = CarveHeif,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kHeifStart},
};
constexpr const char* kHeifExtensions[] = {".HEIC", ".AVIF"};

}  // namespace

constinit const FileFormat kHeifFileFormat{
    .name = "HEIF",
    .recognise = RecogniseHeif,
    .leadBytes = std::string_view("\0", 1),
    .codes = kHeifCodes,
    .extensions = kHeifExtensions,
    .typeBit = kTypeHeic,
};

namespace {

// The shooting time from the EXIF item the meta box places.
bool ShootingTimeOf(std::span<const uint8_t> file, const MetaLayout& layout, double& value) {
  value = kNoTime;
  if (layout.exifItem == 0) return false;
  const std::span<const uint8_t> exif = ExifItemBytes(file, layout);
  // The item begins with the offset of the TIFF header past its own field
  // (six for the "Exif\0\0" most writers put there).
  if (exif.size() < 4) return false;
  const uint32_t skip = Be32(exif.data());
  if (skip > exif.size() - 4) return false;
  std::string text;
  return ReadTiffShootingTime(exif.subspan(4 + skip), value, text);
}

}  // namespace

bool ReadHeifShootingTime(std::span<const uint8_t> file, double& value) {
  value = kNoTime;
  const std::optional<MetaLayout> layout = ReadMeta(file);
  return layout && ShootingTimeOf(file, *layout, value);
}

CarveResult CarveHeif(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  // The file is held whole from its first byte, its boxes read in place.
  RunCursor cursor(run);
  const uint8_t* first = cursor.Data();
  if (RecogniseHeif(first) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const uint32_t ftypSize = Be32(first);
  if (ftypSize < 16 || ftypSize > 255) return CarveResult::Refused(Refusal::StructureBroken);
  const char* extension = BrandIn(first + 8, kAvifBrands) ? ".AVIF" : ".HEIC";
  Refusal why = Refusal::StructureBroken;
  const int64_t length = WalkIsoTopLevel(cursor, ftypSize, kHeifTopLevelBoxes, kMaxLength, why);
  if (length < 0) return CarveResult::Refused(why);
  const std::span<const uint8_t> file(cursor.Data(), static_cast<size_t>(length));
  const std::optional<MetaLayout> layout = ReadMeta(file);
  if (!layout) return CarveResult::Refused(Refusal::StructureBroken);
  if (!ItemsWithin(*layout, static_cast<uint64_t>(length)))
    return CarveResult::Refused(Refusal::Truncated);
  run.TrimRun(length);
  run.Commit();
  if (!(context.settings.typeMask & kTypeHeic))
    return CarveResult::Accepted(length, Verdict::Structure);
  double time = kNoTime;
  if (!ShootingTimeOf(file, *layout, time)) time = kNoTime;
  if (!AcceptShootingTime(context.settings, time)) return CarveResult::Accepted(length);
  return KeepFile(context, {.place = PlaceOf(run, length),
                            .extension = extension,
                            .shootingTime = time,
                            .proof = Proof::Decoder,
                            .decoder = DecoderKind::Heif});
}

}  // namespace snapsalvage
