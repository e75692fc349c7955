#include "carvers/validated_output.h"

#include <memory>
#include <string>
#include <vector>

#include "scan/background_checks.h"
#include "scan/rescued_output.h"
#include "scan/run_bytes.h"
#include "scan/sector_run.h"
#include "scan/validator_process.h"

namespace snapsalvage {

namespace {

// The check takes the bytes it is given: a file read again for it is moved
// in, not copied a second time (a video of hundreds of megabytes).
CarveResult SaveValidatedBytes(ScanContext& context, int64_t startOffset, const char* extension,
                               const char* kind, std::vector<uint8_t> bytes,
                               const SectorList& sectors, double shootingTime, int seconds) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  // Written by the check, on whichever thread runs it, and read by the save,
  // which runs after it on the scan's thread.
  auto answer = std::make_shared<ValidatorAnswer>(ValidatorAnswer::Unavailable);
  auto check = [kind = std::string(kind), answer, seconds](std::span<const uint8_t> file) {
    *answer = ValidateInProcess(kind, file, seconds);
    // A decoder that crashed or hung proves nothing either way.
    return *answer != ValidatorAnswer::Failed;
  };
  auto save = [&context, path = RescuedFilePath(context, startOffset, extension), where = sectors,
               answer, shootingTime](std::span<const uint8_t> file) {
    // A file the folder would not take is counted among the failed writes.
    if (!WriteRescuedFile(context, path, file, true, {where})) return false;
    if (shootingTime > 0) StampFileTime(context, path, shootingTime);
    if (*answer == ValidatorAnswer::Decoded) MarkDecoded(context, path);
    return true;
  };
  if (!CheckThenSave(context, std::move(bytes), std::move(check), std::move(save),
                     Refusal::DecoderFailed))
    return CarveResult::Refused(Refusal::DecoderFailed);
  // Beside the scan the decoder answers later: the report has the verdict.
  if (context.checks) return CarveResult::Accepted(length);
  return CarveResult::Accepted(
      length, *answer == ValidatorAnswer::Decoded ? Verdict::Decoded : Verdict::Structure);
}

}  // namespace

CarveResult SaveValidatedFile(ScanContext& context, int64_t startOffset, const char* extension,
                              const char* kind, std::span<const uint8_t> bytes,
                              const SectorList& sectors, double shootingTime, int seconds) {
  return SaveValidatedBytes(context, startOffset, extension, kind,
                            std::vector<uint8_t>(bytes.begin(), bytes.end()), sectors, shootingTime,
                            seconds);
}

CarveResult SaveValidatedRun(ScanContext& context, const SectorRun& run, int64_t length,
                             const char* extension, const char* kind, int64_t cap, int seconds) {
  const SectorList& sectors = run.Sectors();
  const std::string path = RescuedFilePath(context, run.StartOffset(), extension);
  if (length > cap) {
    WriteRescuedRun(context, path, sectors, length);
    return CarveResult::Accepted(length, Verdict::Structure);
  }
  // The validator is fed from the source slice by slice, and the file is
  // written from the source after its answer: a video of hundreds of
  // megabytes is never held whole.
  auto answer = std::make_shared<ValidatorAnswer>(ValidatorAnswer::Unavailable);
  auto check = [source = context.source.source.get(), sectors, length,
                s = int64_t{context.bytesPerSector}, kind = std::string(kind), answer, seconds] {
    RunBytes bytes(*source, sectors, s, length);
    *answer = ValidateInProcess(kind, bytes, seconds);
    // The sectors were readable a moment ago; one that no longer is leaves
    // the file to be written as its walk found it.
    if (bytes.Failed()) *answer = ValidatorAnswer::Refused;
    // A decoder that crashed or hung proves nothing either way.
    return *answer != ValidatorAnswer::Failed;
  };
  auto save = [&context, path, sectors, length, answer] {
    if (!WriteRescuedRun(context, path, sectors, length)) return false;
    if (*answer == ValidatorAnswer::Decoded) MarkDecoded(context, path);
    return true;
  };
  if (!CheckThenSaveStreamed(context, length, std::move(check), std::move(save),
                             Refusal::DecoderFailed))
    return CarveResult::Refused(Refusal::DecoderFailed);
  if (context.checks) return CarveResult::Accepted(length);
  return CarveResult::Accepted(
      length, *answer == ValidatorAnswer::Decoded ? Verdict::Decoded : Verdict::Structure);
}

}  // namespace snapsalvage
