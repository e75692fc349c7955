#include "carvers/images/tiff_raw.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>

#include "carvers/images/exif.h"
#include "carvers/images/raw_output.h"
#include "scan/run_by_offset.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kSizeLimit = 104857600;  // no directory or region may end beyond 100 MiB
// Bounds for linked directories that loop back or nest without end.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxIfds = 256;
// Region pairs checked per file: far above any camera's strip or tile count,
// low enough that counts entries repeated over a huge array cannot stall.
constexpr int64_t kMaxRegionPairs = int64_t{1} << 24;

enum Tag : uint32_t {
  kRw2Jpeg = 0x002E,
  kCompression = 0x0103,
  kMake = 0x010F,
  kModel = 0x0110,
  kStripOffsets = 0x0111,
  kStripByteCounts = 0x0117,
  kRw2RawDataOffset = 0x0118,
  kFreeOffsets = 0x0120,
  kFreeByteCounts = 0x0121,
  kDateTime = 0x0132,
  kTileOffsets = 0x0144,
  kTileByteCounts = 0x0145,
  kJpegInterchangeFormat = 0x0201,
  kJpegInterchangeFormatLength = 0x0202,
  kDateTimeOriginal = 0x9003,
  kDateTimeDigitized = 0x9004,
  kImageOffset = 0xBCC0,
  kImageByteCount = 0xBCC1,
  kAlphaOffset = 0xBCC2,
  kAlphaByteCount = 0xBCC3,
  kDngVersion = 0xC612,
};

bool IsSubIfdPointer(uint32_t tag) {
  switch (tag) {
    case 0x014A:  // SubIFDs
    case 0x0190:  // GlobalParametersIFD
    case 0x8769:  // Exif IFD
    case 0x8825:  // GPS IFD
    case 0xA005:  // Interoperability IFD
    case 0xC6F5:  // ExtraCameraProfiles
      return true;
    default:
      return false;
  }
}

// Bytes per element of a field type; 0 for the types the walk ignores
// (0 and 13, the IFD type, onward).
uint32_t UnitOf(uint32_t type) {
  constexpr uint8_t kUnits[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? kUnits[type] : 0;
}

// An offsets array waiting for the counts entry it pairs with.
struct RegionArray {
  bool recorded = false;
  bool absent = false;  // a StripOffsets value of 0xFFFFFFFF
  uint32_t count = 0;
  uint32_t unit = 0;
  int64_t position = 0;
};

// What one IFD chain carries from entry to entry; each sub-IFD walk starts
// its own.
struct ChainState {
  bool ifd0 = false;  // the IFD the header points to; the chain's next ones are not
  RegionArray strips, frees, tiles;
  uint32_t imageOffset = 0;
  uint32_t alphaOffset = 0;
  bool hasJpegOffset = false;
  uint32_t jpegOffset = 0;
};

struct Region {
  int64_t offset = 0;
  int64_t length = 0;
};

// What IFD0 says of the camera, as far as a file's name depends on it.
struct CameraMarks {
  std::string make, model;
  uint32_t compression = 0;
  bool dng = false;  // a DNGVersion entry
};

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i)
    if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

// Make prefixes (upper case) of the cameras whose raw files are TIFFs named
// by their maker; the header alone names CR2, ORF and RW2. Ricoh Imaging
// makes the Pentax bodies since it took the brand over.
struct MakeName {
  const char* make;
  const char* extension;
};
constexpr MakeName kMakeNames[] = {
    {"NIKON", ".NEF"},   {"SONY", ".ARW"},        {"PENTAX", ".PEF"},     {"RICOH IMAGING", ".PEF"},
    {"EPSON", ".ERF"},   {"SEIKO EPSON", ".ERF"}, {"HASSELBLAD", ".3FR"}, {"PHASE ONE", ".IIQ"},
    {"LEAF", ".MOS"},    {"MAMIYA", ".MEF"},      {"KODAK", ".DCR"},      {"EASTMAN KODAK", ".DCR"},
    {"SAMSUNG", ".SRW"},
};
constexpr uint32_t kJpegCompression = 6;

// The name the extended rules give a file the walk named `walked`.
std::string CameraExtension(const std::string& walked, bool plainTiff, const CameraMarks& marks) {
  // Leica's compacts are Panasonic's, and write Panasonic's raw file as RWL.
  if (walked == ".RW2") return StartsWithNoCase(marks.make, "LEICA") ? ".RWL" : walked;
  if (walked != ".RAW" || !plainTiff) return walked;
  if (marks.dng) return ".DNG";
  for (const MakeName& name : kMakeNames) {
    if (!StartsWithNoCase(marks.make, name.make)) continue;
    const std::string extension = name.extension;
    // A Coolpix NRW keeps IFD0's thumbnail as a JPEG, a NEF uncompressed.
    if (extension == ".NEF" && marks.compression == kJpegCompression) return ".NRW";
    // The DSC-R1 is the one camera that writes SR2.
    if (extension == ".ARW" && marks.model == "DSC-R1") return ".SR2";
    return extension;
  }
  // No camera the rules know: the TIFF picture it most often is.
  return ".TIF";
}

// One carve's walk over the file's directories. Every byte it looks at was
// read first; regions it only counts are taken, and read only when the file
// is to be written.
class TiffRawWalk {
 public:
  // `readMarks`: IFD0's texts that name the camera are read (CameraMarks).
  TiffRawWalk(RunByOffset& file, bool bigEndian, bool readAll, const char* extension,
              bool readMarks)
      : file_(file),
        bigEndian_(bigEndian),
        readAll_(readAll),
        readMarks_(readMarks),
        extension_(extension) {}

  // Walks every IFD linked from the header; false rejects the file.
  bool Walk() { return WalkIfd(U32(4), 0); }

  int64_t Extent() const { return extent_; }
  const std::string& Extension() const { return extension_; }
  Region EmbeddedJpeg() const { return jpeg_; }
  double ShootingTime() const { return shootingTime_; }
  const CameraMarks& Marks() const { return marks_; }

 private:
  // One IFD chain and every sub-IFD it points to.
  bool WalkIfd(int64_t offset, int depth);
  bool WalkEntry(int64_t q, ChainState& chain, int depth);
  bool PairWith(const RegionArray& offsets, uint32_t countsCount, uint32_t countsUnit,
                int64_t countsPosition, Region* first = nullptr);
  bool CheckRegionPairs(uint32_t n, int64_t offsets, int64_t counts, uint32_t countUnit,
                        uint32_t offsetUnit, Region* first);
  bool FollowSubIfds(int64_t position, uint32_t count, uint32_t unit, int depth);
  std::string ReadText(int64_t position, int64_t size, int64_t limit);
  void ReadDateText(int64_t position, int64_t size);

  // The file reaches `end`: its sectors are taken (read when writing). A
  // file carved earlier on the way may be this one's content; the walk
  // proves it later by a region that begins where it does (Region).
  bool Reach(int64_t end) {
    if (end > kSizeLimit) return false;
    file_.Run().AllowInnerFilesBefore(end);
    return file_.Reach(end, readAll_);
  }
  // The directories place `length` bytes of the file at `start`.
  bool ReachRegion(int64_t start, int64_t length) {
    file_.Run().AllowInnerFile(start, length);
    return Reach(start + length);
  }
  // The bytes [from, to) are looked at by the walk.
  bool Inspect(int64_t from, int64_t to) { return Reach(to) && file_.Look(from, to); }
  void Raise(int64_t end) { extent_ = std::max(extent_, end); }

  uint32_t Byte(int64_t at) const { return file_[at]; }
  uint32_t U16(int64_t at) const {
    return bigEndian_ ? (Byte(at) << 8 | Byte(at + 1)) : (Byte(at + 1) << 8 | Byte(at));
  }
  uint32_t U32(int64_t at) const {
    return bigEndian_ ? (U16(at) << 16 | U16(at + 2)) : (U16(at + 2) << 16 | U16(at));
  }
  uint32_t Element(int64_t at, uint32_t unit) const {
    return unit == 1 ? Byte(at) : unit == 2 ? U16(at) : U32(at);
  }

  RunByOffset& file_;
  const bool bigEndian_;
  const bool readAll_;
  const bool readMarks_;
  std::string extension_;
  int64_t extent_ = 0;  // <= kSizeLimit and <= the window's filled count
  double shootingTime_ = kNoTime;
  Region jpeg_;
  CameraMarks marks_;
  std::unordered_set<int64_t> walked_;
  int64_t pairsChecked_ = 0;
};

bool TiffRawWalk::WalkIfd(int64_t p, int depth) {
  if (depth > kMaxDepth) return false;
  ChainState chain;
  chain.ifd0 = depth == 0;
  for (;;) {
    // An IFD met twice is a loop, not a file.
    if (!walked_.insert(p).second || walked_.size() > kMaxIfds) return false;
    if (!Inspect(p, p + 2)) return false;
    Raise(p + 2);
    const int64_t n = U16(p);
    const int64_t end = p + 6 + 12 * n;
    if (!Inspect(p, end)) return false;
    Raise(end);
    for (int64_t i = 0; i < n; ++i)
      if (!WalkEntry(p + 2 + 12 * i, chain, depth)) return false;
    chain.ifd0 = false;
    const uint32_t next = U32(p + 2 + 12 * n);
    if (next == 0) return true;
    p = next;
  }
}

bool TiffRawWalk::WalkEntry(int64_t q, ChainState& chain, int depth) {
  const uint32_t tag = U16(q);
  const uint32_t type = U16(q + 2);
  const uint32_t count = U32(q + 4);
  const uint32_t field = U32(q + 8);
  const uint32_t unit = UnitOf(type);
  const int64_t size = int64_t{count} * unit;
  if (size == 0) return true;
  const bool isInline = size <= 4;
  const int64_t position = isInline ? q + 8 : int64_t{field};
  if (!isInline) {
    if (!ReachRegion(position, size)) return false;
    Raise(position + size);
  }
  // A numeric value as its type stores it: a 16-bit value sits in the first
  // two bytes of the field in either byte order.
  const uint32_t value = isInline ? Element(q + 8, unit) : field;
  const auto record = [&](RegionArray& array) {
    array = RegionArray{true, false, count, unit, position};
  };

  switch (tag) {
    case kStripOffsets:
      record(chain.strips);
      chain.strips.absent = field == 0xFFFFFFFF;
      break;
    case kStripByteCounts:
      if (chain.strips.recorded && !chain.strips.absent) {
        Region first;
        if (!PairWith(chain.strips, count, unit, position, &first)) return false;
        if (extension_ == ".CR2" && chain.strips.count == 1 && jpeg_.length == 0) jpeg_ = first;
      }
      break;
    case kRw2RawDataOffset:
      if (chain.strips.recorded && chain.strips.absent) {
        extension_ = ".RW2";
        chain.strips.absent = false;
        chain.strips.position = value;
        if (!Reach(value)) return false;
      }
      break;
    case kFreeOffsets:
      record(chain.frees);
      break;
    case kFreeByteCounts:
      if (chain.frees.recorded && !PairWith(chain.frees, count, unit, position)) return false;
      break;
    case kTileOffsets:
      record(chain.tiles);
      break;
    case kTileByteCounts:
      if (chain.tiles.recorded && !PairWith(chain.tiles, count, unit, position)) return false;
      break;
    case kImageOffset:
      chain.imageOffset = value;
      break;
    case kImageByteCount:
      if (!ReachRegion(chain.imageOffset, value)) return false;
      Raise(int64_t{chain.imageOffset} + value);
      break;
    case kAlphaOffset:
      chain.alphaOffset = value;
      break;
    case kAlphaByteCount:
      if (!ReachRegion(chain.alphaOffset, value)) return false;
      Raise(int64_t{chain.alphaOffset} + value);
      break;
    case kJpegInterchangeFormat:
      chain.hasJpegOffset = true;
      chain.jpegOffset = value;
      break;
    case kJpegInterchangeFormatLength:
      if (chain.hasJpegOffset) {
        const int64_t end = int64_t{chain.jpegOffset} + value;
        if (!ReachRegion(chain.jpegOffset, value)) return false;
        Raise(end);
        if (value > jpeg_.length) jpeg_ = Region{chain.jpegOffset, value};
      }
      break;
    case kRw2Jpeg:
      if (type == 7) {
        extension_ = ".RW2";
        if (!Inspect(position, position + 3)) return false;
        const bool isJpeg =
            Byte(position) == 0xFF && Byte(position + 1) == 0xD8 && Byte(position + 2) == 0xFF;
        if (isJpeg && count > jpeg_.length) jpeg_ = Region{position, count};
      }
      break;
    case kCompression:
      if (chain.ifd0) marks_.compression = value;
      break;
    case kMake:
      if (chain.ifd0 && readMarks_ && unit == 1) marks_.make = ReadText(position, size, 64);
      break;
    case kModel:
      if (chain.ifd0 && readMarks_ && unit == 1) marks_.model = ReadText(position, size, 64);
      break;
    case kDngVersion:
      if (chain.ifd0) marks_.dng = true;
      break;
    case kDateTime:
    case kDateTimeOriginal:
    case kDateTimeDigitized:
      if (shootingTime_ < 0) ReadDateText(position, size);
      break;
    default:
      break;
  }
  if (IsSubIfdPointer(tag)) return FollowSubIfds(position, count, unit, depth);
  return true;
}

// The text up to its NUL, at most `limit` bytes; empty when unreadable.
std::string TiffRawWalk::ReadText(int64_t position, int64_t size, int64_t limit) {
  const int64_t length = std::min(size, limit);
  std::string text;
  if (!Inspect(position, position + length)) return text;
  for (int64_t i = 0; i < length && Byte(position + i) != 0; ++i)
    text += static_cast<char>(Byte(position + i));
  return text;
}

void TiffRawWalk::ReadDateText(int64_t position, int64_t size) {
  // A text of more than 19 characters never parses: 20 bytes decide.
  double time = kNoTime;
  if (ParseExifDateTime(ReadText(position, size, 20), time)) shootingTime_ = time;
}

bool TiffRawWalk::FollowSubIfds(int64_t position, uint32_t count, uint32_t unit, int depth) {
  // Pointers are read as elements of their own type; a byte or rational
  // typed pointer array is no pointer array.
  if (unit != 2 && unit != 4) return true;
  if (!Inspect(position, position + int64_t{count} * unit)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!WalkIfd(Element(position + int64_t{i} * unit, unit), depth + 1)) return false;
  return true;
}

bool TiffRawWalk::PairWith(const RegionArray& offsets, uint32_t countsCount, uint32_t countsUnit,
                           int64_t countsPosition, Region* first) {
  // Neither array is read past its own end.
  return CheckRegionPairs(std::min(offsets.count, countsCount), offsets.position, countsPosition,
                          countsUnit, offsets.unit, first);
}

bool TiffRawWalk::CheckRegionPairs(uint32_t n, int64_t offsets, int64_t counts, uint32_t countUnit,
                                   uint32_t offsetUnit, Region* first) {
  if (n == 0) return true;
  const auto arrayUnit = [](uint32_t unit) { return unit == 2 || unit == 4; };
  if (!arrayUnit(countUnit) || !arrayUnit(offsetUnit)) return false;
  pairsChecked_ += n;
  if (pairsChecked_ > kMaxRegionPairs) return false;
  if (!Inspect(offsets, offsets + int64_t{n} * offsetUnit) ||
      !Inspect(counts, counts + int64_t{n} * countUnit))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t start = Element(offsets + int64_t{i} * offsetUnit, offsetUnit);
    const int64_t length = Element(counts + int64_t{i} * countUnit, countUnit);
    if (!ReachRegion(start, length)) return false;
    Raise(start + length);
    if (i == 0 && first) *first = Region{start, length};
  }
  return true;
}

struct TiffHeader {
  bool bigEndian = false;
  const char* extension = nullptr;  // null: not a header of the family
  bool plainTiff = false;           // the TIFF magic 42, not a maker's own
};

TiffHeader ReadHeader(const uint8_t* w) {
  const uint32_t magic = Be32(w);
  switch (magic) {
    case 0x49492A00:  // "II*\0"; Canon marks its CR2 with "CR" after the header
      return {false, w[8] == 'C' && w[9] == 'R' ? ".CR2" : ".RAW", true};
    case 0x4D4D002A:  // "MM\0*"
      return {true, ".RAW", true};
    case 0x4949524F:  // "IIRO"
      return {false, ".ORF"};
    case 0x4D4D4F52:  // "MMOR"
      return {true, ".ORF"};
    case 0x49495500:  // "IIU\0"
      return {false, ".RAW"};
    case 0x4D4D0055:  // "MM\0U"
      return {true, ".RAW"};
    default:
      return {};
  }
}

FileTypeCode RecogniseTiffRaw(const uint8_t* sector) {
  static constexpr uint8_t kStarts[][4] = {
      {0x49, 0x49, 0x2A, 0x00}, {0x4D, 0x4D, 0x00, 0x2A}, {0x49, 0x49, 0x52, 0x4F},
      {0x4D, 0x4D, 0x4F, 0x52}, {0x49, 0x49, 0x55, 0x00}, {0x4D, 0x4D, 0x00, 0x55},
  };
  for (const auto& start : kStarts)
    if (std::memcmp(sector, start, 4) == 0) return TiffRaw;
  return kNoType;
}

constexpr SampleBytes kTiffRawStart[] = {{.at = 0, .bytes = "II\x2A\x00"sv}};
constexpr TypeCodeRole kTiffRawCodes[] = {
    {.code = TiffRaw, .carve = CarveTiffRaw, .pass = CarvePass::First, .sample = kTiffRawStart},
};
// The header's names, the previews', then those the extended rules take
// from the camera.
constexpr const char* kTiffRawExtensions[] = {
    ".CR2", ".ORF", ".RW2", ".RAW", ".JPG", ".DNG", ".NEF", ".NRW", ".ARW", ".SR2",
    ".PEF", ".ERF", ".3FR", ".IIQ", ".MOS", ".MEF", ".DCR", ".SRW", ".RWL", ".TIF",
};

}  // namespace

constinit const FileFormat kTiffRawFileFormat{
    .name = "TIFF raw",
    .recognise = RecogniseTiffRaw,
    .leadBytes = "IM",
    .codes = kTiffRawCodes,
    .extensions = kTiffRawExtensions,
    .typeBit = kTypeRaw,
};

// A file taken over is this one's content when a region of the walked
// directories begins with it.
CarveResult CarveTiffRaw(ScanContext& context, int64_t startOffset) {
  return CarveTakingOver(context, startOffset, [&](SectorRun& run) {
    if (!run.Begin()) return run.NotBegun();
    RunByOffset file(run);
    const TiffHeader header = ReadHeader(file.Data());
    if (!header.extension) return CarveResult::Refused(Refusal::Signature);
    const bool writing = RawFilesChosen(context.settings);
    // Only a file to be written needs a name; the classic rules keep the
    // header's.
    const bool byCamera = writing && Includes(context.settings.rules, RuleSet::Extended);
    TiffRawWalk walk(file, header.bigEndian, writing, header.extension, byCamera);
    if (!walk.Walk() || !run.TakeOverProven())
      return CarveResult::Refused(Refusal::StructureBroken);
    const std::string extension =
        byCamera ? CameraExtension(walk.Extension(), header.plainTiff, walk.Marks())
                 : walk.Extension();
    const uint8_t* bytes = file.Data();
    const Region jpeg = walk.EmbeddedJpeg();
    // A preview carved earlier as a photo of its own is not written twice.
    const CarveResult result = KeepRawFile(
        context,
        {.file = {.place = PlaceOf(run, walk.Extent()),
                  .extension = extension,
                  .shootingTime = walk.ShootingTime(),
                  .bytes = std::span<const uint8_t>(bytes, static_cast<size_t>(walk.Extent()))},
         .preview = std::span<const uint8_t>(bytes + jpeg.offset, static_cast<size_t>(jpeg.length)),
         .previewRescued = run.TookOverAt(jpeg.offset),
         .walked = true});
    run.Commit();
    return result;
  });
}

}  // namespace snapsalvage
