#include "carvers/images/raw_output.h"

#include <string>

#include "carvers/images/exif.h"
#include "carvers/images/jpeg.h"
#include "scan/rescued_output.h"

namespace snapsalvage {

namespace {

// What the embedded preview proved of the raw file.
enum class PreviewProof {
  Absent,
  Decoded,
  DecodedUnwritten,  // the folder would not take its copy (a failed write)
  Undecodable,
};

PreviewProof ProvePreview(ScanContext& context, std::span<const uint8_t> file,
                          std::span<const uint8_t> embeddedJpeg, const std::string& basePath,
                          double shootingTime, const SectorList& sectors, bool previewRescued) {
  if (embeddedJpeg.empty()) return PreviewProof::Absent;
  if (previewRescued) {
    int32_t width = 0, height = 0;
    return DecodeJpeg(embeddedJpeg, width, height) == JpegDecodeResult::Decoded
               ? PreviewProof::Decoded
               : PreviewProof::Undecodable;
  }
  const SourceSectors preview{sectors, embeddedJpeg.data() - file.data()};
  // The save answers false both for a preview that does not decode and for
  // one the folder would not take; only the second counts a failed write.
  const int32_t failedBefore = context.failedWrites;
  if (ValidateAndSaveJpeg(context, embeddedJpeg, basePath, /*fromRaw=*/true, shootingTime, preview))
    return PreviewProof::Decoded;
  return context.failedWrites > failedBefore ? PreviewProof::DecodedUnwritten
                                             : PreviewProof::Undecodable;
}

// `structureProves`: the carver walked its file complete, which the
// extended rules take as proof without a preview that decodes.
CarveResult FinishRaw(ScanContext& context, int64_t startOffset, std::span<const uint8_t> file,
                      const char* extension, std::span<const uint8_t> embeddedJpeg,
                      double shootingTime, const SectorList& sectors, bool previewRescued,
                      bool structureProves) {
  const int64_t length = static_cast<int64_t>(file.size());
  // Under the classic rules a carve's result carries no verdict, as always.
  const bool extended = Includes(context.settings.rules, RuleSet::Extended);
  const auto kept = [&](bool decoded) {
    return CarveResult::Accepted(length, !extended ? Verdict::None
                                         : decoded ? Verdict::Decoded
                                                   : Verdict::Structure);
  };
  if (!RawFilesChosen(context.settings)) return kept(false);
  if (shootingTime < 0) shootingTime = kNoTime;
  if (!AcceptShootingTime(context.settings, shootingTime)) return kept(false);
  const std::string basePath = context.settings.outputFolder + RescuedFileName(startOffset);
  // The preview is the proof that the walked structure is a picture.
  const PreviewProof proof =
      ProvePreview(context, file, embeddedJpeg, basePath, shootingTime, sectors, previewRescued);
  const bool proved = proof == PreviewProof::Absent || proof == PreviewProof::Decoded;
  if (!proved && !(extended && structureProves))
    return CarveResult::Refused(Refusal::ValidationFailed);
  const bool decoded = proof == PreviewProof::Decoded || proof == PreviewProof::DecodedUnwritten;
  const std::string path = basePath + extension;
  // A file the folder would not take is counted among the failed writes.
  if (!WriteRescuedFile(context, path, file, true, {sectors})) return kept(decoded);
  // The preview is the raw file's proof; without one, its structure is.
  if (decoded) MarkDecoded(context, path);
  if (shootingTime > 0) StampFileTime(context, path, shootingTime);
  return kept(decoded);
}

}  // namespace

bool RawFilesChosen(const ScanSettings& settings) {
  return (settings.typeMask & kTypeRaw) != 0;
}

bool FinishRawFile(ScanContext& context, int64_t startOffset, std::span<const uint8_t> file,
                   const char* extension, std::span<const uint8_t> embeddedJpeg,
                   double shootingTime, const SectorList& sectors, bool previewRescued) {
  return FinishRaw(context, startOffset, file, extension, embeddedJpeg, shootingTime, sectors,
                   previewRescued, /*structureProves=*/false)
      .Kept();
}

CarveResult FinishWalkedRawFile(ScanContext& context, int64_t startOffset,
                                std::span<const uint8_t> file, const char* extension,
                                std::span<const uint8_t> embeddedJpeg, double shootingTime,
                                const SectorList& sectors, bool previewRescued) {
  return FinishRaw(context, startOffset, file, extension, embeddedJpeg, shootingTime, sectors,
                   previewRescued, /*structureProves=*/true);
}

}  // namespace snapsalvage
