#include "carvers/images/raw_output.h"

#include <string>

#include "carvers/images/exif.h"
#include "carvers/images/jpeg.h"
#include "scan/rescued_output.h"

namespace snapsalvage {

bool RawFilesChosen(const ScanSettings& settings) {
  return (settings.typeMask & kTypeRaw) != 0;
}

bool FinishRawFile(ScanContext& context, int64_t startOffset, std::span<const uint8_t> file,
                   const char* extension, std::span<const uint8_t> embeddedJpeg,
                   double shootingTime, std::span<const int64_t> sectors, bool previewRescued) {
  if (!RawFilesChosen(context.settings)) return true;
  if (shootingTime < 0) shootingTime = kNoTime;
  if (!AcceptShootingTime(context.settings, shootingTime)) return true;
  const std::string basePath = context.settings.outputFolder + RescuedFileName(startOffset);
  // The preview is the proof that the walked structure is a picture.
  if (!embeddedJpeg.empty() && previewRescued) {
    int32_t width = 0, height = 0;
    if (DecodeJpeg(embeddedJpeg, width, height) != JpegDecodeResult::Decoded) return false;
  } else if (!embeddedJpeg.empty()) {
    const SourceSectors preview{sectors, embeddedJpeg.data() - file.data()};
    if (!ValidateAndSaveJpeg(context, embeddedJpeg, basePath, /*fromRaw=*/true, shootingTime,
                             preview))
      return false;
  }
  const std::string path = basePath + extension;
  // A file the folder would not take is counted among the failed writes.
  if (!WriteRescuedFile(context, path, file, true, {sectors})) return true;
  // The preview is the raw file's proof; without one, its structure is.
  if (!embeddedJpeg.empty()) MarkDecoded(context, path);
  if (shootingTime > 0) StampFileTime(context, path, shootingTime);
  return true;
}

}  // namespace snapsalvage
