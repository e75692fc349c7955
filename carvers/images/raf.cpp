/*
 * Rescues a RAF raw file that begins at a candidate sector. Its length comes from the header's
 * 32-bit sums of offsets and lengths, capped at 100 MiB. The sectors up to that length are taken,
 * and read only when raw files are chosen. KeepRawFile then judges the embedded JPEG preview and
 * writes the file.
 */
#include "carvers/images/raf.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "carvers/images/exif.h"
#include "carvers/images/raw_output.h"
#include "scan/run_by_offset.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kSizeLimit = 104857600;  // 100 MiB
constexpr char kMark[] = "FUJIFILMCCD-RAW ";
constexpr uint32_t kJpegOffsetWithSecondLength = 148;

FileTypeCode RecogniseRaf(const uint8_t* sector) {
  return std::memcmp(sector, kMark, 16) == 0 ? Raf : kNoType;
}

constexpr SampleBytes kRafStart[] = {{.at = 0, .bytes = "FUJIFILMCCD-RAW "}};
constexpr TypeCodeRole kRafCodes[] = {
    {.code = Raf, .carve = CarveRaf, .pass = CarvePass::First, .sample = kRafStart},
};
constexpr const char* kRafExtensions[] = {".RAF", ".JPG"};

}  // namespace

constinit const FileFormat kRafFileFormat{
    .name = "RAF",
    .recognise = RecogniseRaf,
    .leadBytes = "F",
    .codes = kRafCodes,
    .extensions = kRafExtensions,
    .typeBit = kTypeRaw,
};

CarveResult CarveRaf(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunByOffset file(run);
  const uint8_t* header = file.Data();
  if (RecogniseRaf(header) == kNoType) return CarveResult::Refused(Refusal::Signature);
  // Offset and length of the embedded JPEG, both counted from the file's start.
  const uint32_t jpegOffset = Be32(header + 84);
  const uint32_t jpegLength = Be32(header + 88);
  // The header's sums wrap at 32 bits.
  uint32_t total = Be32(header + 100) + Be32(header + 68);
  // With the preview at 148, the file ends at the larger of the two sums: a field of 5000000 at
  // byte 128 gives 5000148 when the first sum is smaller.
  if (jpegOffset == kJpegOffsetWithSecondLength)
    total = std::max(total, Be32(header + 128) + jpegOffset);
  // The limit is checked before any body sector is reached, so an oversized header costs no reads.
  if (total > kSizeLimit) return CarveResult::Refused(Refusal::TooLarge);

  // A preview carved earlier as a photo of its own is this file's content.
  run.AllowInnerFile(jpegOffset, jpegLength);
  // The body is only counted when the file is not to be written.
  const bool writing = RawFilesChosen(context.settings);
  // The end of the scan range leaves a shorter file, not a failure.
  if (!file.Reach(total, writing) && !file.RangeEnded())
    return CarveResult::Refused(Refusal::Truncated);
  // A scan range that ended early gives the reached length instead of the stated total.
  const int64_t length = std::min<int64_t>(total, file.Reached());

  const uint8_t* w = file.Data();
  std::span<const uint8_t> jpeg;
  double time = kNoTime;
  // The preview is used only when writing, when it lies inside the length and when it starts FF D8
  // FF; otherwise it stays empty and the time stays kNoTime.
  if (writing && jpegOffset < length && jpegLength < length &&
      int64_t{jpegOffset} + jpegLength < length && jpegLength > 0 &&
      int64_t{jpegOffset} + 3 <= length && w[jpegOffset] == 0xFF && w[jpegOffset + 1] == 0xD8 &&
      w[jpegOffset + 2] == 0xFF) {
    jpeg = std::span<const uint8_t>(w + jpegOffset, jpegLength);
    std::string text;
    if (!ReadExifShootingTime(jpeg, time, text)) time = kNoTime;
  }
  const bool proved =
      KeepRawFile(context,
                  {.file = {.place = PlaceOf(run, length),
                            .extension = ".RAF",
                            .shootingTime = time,
                            .bytes = std::span<const uint8_t>(w, static_cast<size_t>(length))},
                   .preview = jpeg,
                   .previewRescued = run.TookOverAt(jpegOffset)})
          .Kept();
  // The sectors are claimed whether or not the preview proved the file.
  run.Commit();
  return proved ? CarveResult::Accepted(length) : CarveResult::Refused(Refusal::ValidationFailed);
}

}  // namespace snapsalvage
