#include "carvers/images/validated_picture.h"

#include <string>

#include "scan/rescued_output.h"
#include "scan/validator_process.h"

namespace snapsalvage {

CarveResult SaveValidatedPicture(ScanContext& context, int64_t startOffset, const char* extension,
                                 const char* kind, std::span<const uint8_t> bytes,
                                 std::span<const int64_t> sectors, double shootingTime) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  const ValidatorAnswer answer = ValidateInProcess(kind, bytes);
  if (answer == ValidatorAnswer::Failed) return CarveResult::Refused(Refusal::DecoderFailed);
  const std::string path = RescuedFilePath(context, startOffset, extension);
  // A file the folder would not take is counted among the failed writes.
  if (!WriteRescuedFile(context, path, bytes, true, {sectors}))
    return CarveResult::Accepted(length, Verdict::Structure);
  if (shootingTime > 0) StampFileTime(context, path, shootingTime);
  if (answer != ValidatorAnswer::Decoded) return CarveResult::Accepted(length, Verdict::Structure);
  MarkDecoded(context, path);
  return CarveResult::Accepted(length, Verdict::Decoded);
}

}  // namespace snapsalvage
