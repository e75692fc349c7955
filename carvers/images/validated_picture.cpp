#include "carvers/images/validated_picture.h"

#include <string>

#include "scan/rescued_output.h"
#include "scan/validator_process.h"

namespace snapsalvage {

CarveResult SaveValidatedPicture(ScanContext& context, int64_t startOffset, const char* extension,
                                 const char* kind, std::span<const uint8_t> bytes,
                                 std::span<const int64_t> sectors) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  const ValidatorAnswer answer = ValidateInProcess(kind, bytes);
  if (answer == ValidatorAnswer::Failed) return CarveResult::Refused(Refusal::DecoderFailed);
  const std::string path = RescuedFilePath(context, startOffset, extension);
  if (WriteRescuedFile(context, path, bytes, true, {sectors}) &&
      answer == ValidatorAnswer::Decoded) {
    MarkDecoded(context, path);
    return CarveResult::Accepted(length, Verdict::Decoded);
  }
  return CarveResult::Accepted(length, Verdict::Structure);
}

}  // namespace snapsalvage
