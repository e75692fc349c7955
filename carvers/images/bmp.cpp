#include "carvers/images/bmp.h"

#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <vector>

#include "scan/background_checks.h"
#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kMinStatedLength = 58;
constexpr uint32_t kMaxStatedLength = 104857600;  // 100 MiB
// The toolkit refuses pictures above 128 MiB of pixels by default, yet a
// 100 MiB bitmap of 16 or 24 bits per pixel unpacks to up to 200 MiB.
constexpr int kDecodeLimitMiB = 256;

bool Decodes(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxStatedLength) return false;
  // Raised once, before any decode: decodes may run on several threads.
  static const bool raised = [] {
    const int limit = QImageReader::allocationLimit();
    if (limit != 0 && limit < kDecodeLimitMiB) QImageReader::setAllocationLimit(kDecodeLimitMiB);
    return true;
  }();
  (void)raised;
  QImage picture;
  return picture.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "BMP") &&
         !picture.isNull();
}

FileTypeCode RecogniseBmp(const uint8_t* s) {
  if (s[0] != 'B' || s[1] != 'M') return kNoType;
  // The reserved words are zero in every bitmap: "BM" before anything else
  // is text, and no later test should read it as another format.
  return Le32(s + 6) == 0 ? Bmp : kNotAFile;
}

constexpr TypeCodeRole kBmpCodes[] = {{Bmp, CarveBmp, CarvePass::First}};
constexpr const char* kBmpExtensions[] = {".BMP"};

}  // namespace

constinit const FileFormat kBmpFileFormat{
    .name = "BMP",
    .recognise = RecogniseBmp,
    .leadBytes = "B",
    .codes = kBmpCodes,
    .extensions = kBmpExtensions,
    .typeBit = kTypeBmp,
};

bool ValidateAndSaveBmp(ScanContext& context, std::vector<uint8_t> bytes,
                        const std::string& basePath, SourceSectors where) {
  auto save = RescuedFileWriter(context, basePath + ".BMP", where);
  return CheckThenSave(context, std::move(bytes), Decodes, std::move(save));
}

CarveResult CarveBmp(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* header = run.Window().data();
  if (RecogniseBmp(header) != Bmp) return CarveResult::Refused(Refusal::Signature);
  const uint32_t stated = Le32(header + 2);
  const bool chosen = (context.settings.typeMask & kTypeBmp) != 0;
  // Running out of the range ends the picture short; the decoder judges it.
  int64_t length = context.bytesPerSector;
  if (stated >= kMinStatedLength && stated <= kMaxStatedLength)
    length = run.TakeStatedLength(
        stated, chosen ? SectorRun::StatedBytes::Kept : SectorRun::StatedBytes::Unread);
  else
    length = std::min<int64_t>(stated, length);
  if (length < 0) return CarveResult::Refused(Refusal::Truncated);
  run.Commit();
  if (!chosen) return CarveResult::Accepted(length);
  if (!ValidateAndSaveBmp(context, run.TakeWindow(length),
                          context.settings.outputFolder + RescuedFileName(startOffset),
                          {run.Sectors()}))
    return CarveResult::Refused(Refusal::ValidationFailed);
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
