#include "carvers/images/validated_picture.h"

#include <memory>
#include <string>
#include <vector>

#include "scan/background_checks.h"
#include "scan/rescued_output.h"
#include "scan/validator_process.h"

namespace snapsalvage {

CarveResult SaveValidatedPicture(ScanContext& context, int64_t startOffset, const char* extension,
                                 const char* kind, std::span<const uint8_t> bytes,
                                 std::span<const int64_t> sectors, double shootingTime) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  // Written by the check, on whichever thread runs it, and read by the save,
  // which runs after it on the scan's thread.
  auto answer = std::make_shared<ValidatorAnswer>(ValidatorAnswer::Unavailable);
  auto check = [kind = std::string(kind), answer](std::span<const uint8_t> file) {
    *answer = ValidateInProcess(kind, file);
    // A decoder that crashed or hung proves nothing either way.
    return *answer != ValidatorAnswer::Failed;
  };
  auto save = [&context, path = RescuedFilePath(context, startOffset, extension),
               where = std::vector<int64_t>(sectors.begin(), sectors.end()), answer,
               shootingTime](std::span<const uint8_t> file) {
    // A file the folder would not take is counted among the failed writes.
    if (!WriteRescuedFile(context, path, file, true, {where})) return false;
    if (shootingTime > 0) StampFileTime(context, path, shootingTime);
    if (*answer == ValidatorAnswer::Decoded) MarkDecoded(context, path);
    return true;
  };
  if (!CheckThenSave(context, std::vector<uint8_t>(bytes.begin(), bytes.end()), std::move(check),
                     std::move(save), Refusal::DecoderFailed))
    return CarveResult::Refused(Refusal::DecoderFailed);
  // Beside the scan the decoder answers later: the report has the verdict.
  if (context.checks) return CarveResult::Accepted(length);
  return CarveResult::Accepted(
      length, *answer == ValidatorAnswer::Decoded ? Verdict::Decoded : Verdict::Structure);
}

}  // namespace snapsalvage
