/*
 * Recognises a Sigma X3F raw file by its FOVb mark and finds its end by reading sector after
 * sector until a 32-bit value points back to a SECd directory a short distance before it. It then
 * picks the largest embedded JPEG among the directory's IMA2 entries. That preview supplies an
 * EXIF shooting time and goes with the file to KeepRawFile, whose answer decides acceptance. The
 * format registers one type code, carved in the first pass, under the raw type bit.
 */
#include "carvers/images/x3f.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "carvers/images/exif.h"
#include "carvers/images/raw_output.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int32_t kSizeLimit = 104857600;  // 100 MiB
constexpr uint32_t kJpegFormat = 18;
// A directory of 1 to 18 entries: the pointer follows it by 24 to 228 bytes.
constexpr uint32_t kMinDirectorySpan = 12;
constexpr uint32_t kMaxDirectorySpan = 240;

bool HasMark(const uint8_t* p, const char* mark) {
  return std::memcmp(p, mark, 4) == 0;
}

// File offset of the directory pointer among the 32-bit values of
// [from, to), or -1.
int64_t FindDirectoryPointer(const uint8_t* file, int64_t from, int64_t to) {
  // Values are tested at steps of 4 from `from`. A value larger than p wraps the unsigned
  // subtraction to a huge distance, which the range test rejects. Example: a directory at 1000
  // with one entry ends at 1024, and a value of 1000 there gives distance 24, which passes.
  for (int64_t p = from; p + 4 <= to; p += 4) {
    const uint32_t distance = static_cast<uint32_t>(p) - Le32(file + p);
    if (distance % 12 == 0 && distance > kMinDirectorySpan && distance < kMaxDirectorySpan &&
        distance <= p && HasMark(file + (p - distance), "SECd"))
      return p;
  }
  return -1;
}

FileTypeCode RecogniseX3f(const uint8_t* sector) {
  return HasMark(sector, "FOVb") ? X3f : kNoType;
}

constexpr SampleBytes kX3fStart[] = {{.at = 0, .bytes = "FOVb"}};
constexpr TypeCodeRole kX3fCodes[] = {
    {.code = X3f, .carve = CarveX3f, .pass = CarvePass::First, .sample = kX3fStart},
};
constexpr const char* kX3fExtensions[] = {".X3F", ".JPG"};

}  // namespace

constinit const FileFormat kX3fFileFormat{
    .name = "X3F",
    .recognise = RecogniseX3f,
    .leadBytes = "F",
    .codes = kX3fCodes,
    .extensions = kX3fExtensions,
    .typeBit = kTypeRaw,
};

CarveResult CarveX3f(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  // The file is held whole from its first byte: the directory pointer ends
  // it, and the preview lies anywhere before.
  RunCursor cursor(run);
  if (RecogniseX3f(cursor.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const int64_t sectorBytes = context.bytesPerSector;
  int64_t pointer = -1;
  // Each pass reads one more sector and searches only its new bytes, so the first matching value
  // found ends the file. The file's end is unknown until then.
  while (pointer < 0 && cursor.Held() < kSizeLimit) {
    const int64_t from = cursor.Held();
    if (!cursor.Need(from + sectorBytes)) return CarveResult::Refused(Refusal::Truncated);
    pointer = FindDirectoryPointer(cursor.Data(), from, cursor.Held());
  }
  if (cursor.Held() >= kSizeLimit) return CarveResult::Refused(Refusal::TooLarge);

  const uint8_t* w = cursor.Data();
  const int64_t length = pointer + 4;
  const int64_t directory = Le32(w + pointer);
  // Entries past the pointer would lie beyond the file's end.
  const int64_t entries =
      std::min<int64_t>(Le32(w + directory + 8), (pointer - directory - 12) / 12);
  std::span<const uint8_t> jpeg;
  // Each 12-byte entry holds an offset, a size and a mark. Only IMA2 entries whose section lies
  // wholly before the pointer are considered, and of those the largest JPEG payload becomes the
  // preview.
  for (int64_t i = 0; i < entries; ++i) {
    const uint8_t* entry = w + directory + 12 + 12 * i;
    const int64_t offset = Le32(entry);
    const int64_t size = Le32(entry + 4);
    if (!HasMark(entry + 8, "IMA2") || offset >= length || size >= length ||
        offset + size >= length)
      continue;
    // The section header and the JPEG's first three bytes lie inside the file.
    if (size <= 28 || offset + 31 > length) continue;
    const uint8_t* section = w + offset;
    // A SECi section of format 18 whose data, 28 bytes in, opens with FF D8 FF counts as a JPEG.
    // It replaces the held preview only when its payload is larger.
    if (HasMark(section, "SECi") && Le32(section + 12) == kJpegFormat && section[28] == 0xFF &&
        section[29] == 0xD8 && section[30] == 0xFF && static_cast<size_t>(size - 28) > jpeg.size())
      jpeg = std::span<const uint8_t>(section + 28, static_cast<size_t>(size - 28));
  }
  double time = kNoTime;
  std::string text;
  // With no preview, or no time read from it, the file keeps no shooting time.
  if (!ReadExifShootingTime(jpeg, time, text)) time = kNoTime;
  const bool proved =
      KeepRawFile(context,
                  {.file = {.place = PlaceOf(run, length),
                            .extension = ".X3F",
                            .shootingTime = time,
                            .bytes = std::span<const uint8_t>(w, static_cast<size_t>(length))},
                   .preview = jpeg})
          .Kept();
  // The run is committed even when the raw file is not kept, so its sectors stay claimed by this
  // structure.
  run.Commit();
  return proved ? CarveResult::Accepted(length) : CarveResult::Refused(Refusal::ValidationFailed);
}

}  // namespace snapsalvage
