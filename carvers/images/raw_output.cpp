#include "carvers/images/raw_output.h"

#include "carvers/images/exif.h"
#include "carvers/images/jpeg.h"
#include "scan/keep_file.h"

namespace snapsalvage {

namespace {

// What the embedded preview proved of the raw file.
enum class PreviewProof {
  Absent,
  Decoded,
  DecodedUnwritten,  // the folder would not take its copy (a failed write)
  Damaged,           // it decodes through corrupt data: so is the raw file, likely
  Undecodable,
};

// The preview is written beside the raw file, named after it, placed inside
// its extents for the report, and dated by the raw file or else by its own
// EXIF; it is written even with the JPG box unticked, and not counted.
PreviewProof ProvePreview(ScanContext& context, const RawFileFound& raw, double shootingTime) {
  if (raw.preview.empty()) return PreviewProof::Absent;
  int32_t width = 0, height = 0;
  const JpegDecodeResult decode = DecodeJpeg(raw.preview, width, height);
  if (decode != JpegDecodeResult::Decoded && decode != JpegDecodeResult::Damaged)
    return PreviewProof::Undecodable;
  const bool damaged = decode == JpegDecodeResult::Damaged;
  const PreviewProof decoded = damaged ? PreviewProof::Damaged : PreviewProof::Decoded;
  if (raw.previewRescued) return decoded;
  double time = shootingTime;
  if (time < 0) {
    std::string text;
    if (!ReadExifShootingTime(raw.preview, time, text)) time = kNoTime;
  }
  if (!AcceptShootingTime(context.settings, time)) return decoded;
  const int64_t length = static_cast<int64_t>(raw.preview.size());
  const FoundFile preview{
      .place = {.startOffset = raw.file.place.startOffset,
                .extents = ExtentsWithin(raw.file.place.extents,
                                         raw.preview.data() - raw.file.bytes.data(), length),
                .length = length},
      .extension = ".JPG",
      .shootingTime = time,
      .bytes = raw.preview,
      .counted = false,
  };
  // A failed write is counted among the failed writes.
  if (!WriteFoundFile(context, preview, damaged ? Verdict::Damaged : Verdict::Decoded))
    return damaged ? PreviewProof::Damaged : PreviewProof::DecodedUnwritten;
  return decoded;
}

}  // namespace

bool RawFilesChosen(const ScanSettings& settings) {
  return (settings.typeMask & kTypeRaw) != 0;
}

CarveResult KeepRawFile(ScanContext& context, const RawFileFound& raw) {
  const int64_t length = raw.file.place.length;
  // Under the classic rules a carve's result carries no verdict, as always.
  const bool extended = Includes(context.settings.rules, RuleSet::Extended);
  const auto kept = [&](Verdict verdict) {
    return CarveResult::Accepted(length, extended ? verdict : Verdict::None);
  };
  if (!RawFilesChosen(context.settings)) return kept(Verdict::Structure);
  const double time = raw.file.shootingTime < 0 ? kNoTime : raw.file.shootingTime;
  if (!AcceptShootingTime(context.settings, time)) return kept(Verdict::Structure);
  // The preview is the proof that the walked structure is a picture.
  const PreviewProof proof = ProvePreview(context, raw, time);
  // A damaged preview proves the structure a picture as a sound one does,
  // and says the raw file is likely damaged as well.
  const bool damaged = proof == PreviewProof::Damaged;
  const bool proved = proof == PreviewProof::Absent || proof == PreviewProof::Decoded || damaged;
  if (!proved && !(extended && raw.walked)) return CarveResult::Refused(Refusal::ValidationFailed);
  const bool decoded = proof == PreviewProof::Decoded || proof == PreviewProof::DecodedUnwritten;
  // The preview is the raw file's proof; without one, its structure is. A
  // file the folder would not take is counted among the failed writes.
  FoundFile file = raw.file;
  file.shootingTime = time;
  file.proof = decoded ? Proof::Preview : Proof::Structure;
  const Verdict verdict = damaged   ? Verdict::Damaged
                          : decoded ? Verdict::Decoded
                                    : Verdict::Structure;
  WriteFoundFile(context, file, verdict);
  return kept(verdict);
}

}  // namespace snapsalvage
