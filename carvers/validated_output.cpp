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

// The validator is fed from the source slice by slice, and the file is
// written from the source after its answer: a file of hundreds of megabytes
// is never held whole, nor copied while its check waits.
CarveResult SaveValidatedSectors(ScanContext& context, std::string path, DecoderKind kind,
                                 const SectorList& sectors, int64_t length, double shootingTime,
                                 int seconds) {
  // Written by the check, on whichever thread runs it, and read by the save,
  // which runs after it on the scan's thread.
  auto answer = std::make_shared<ValidatorAnswer>(ValidatorAnswer::Unavailable);
  auto check = [source = context.source.source.get(), sectors, length,
                s = int64_t{context.bytesPerSector}, kind, answer, seconds] {
    RunBytes bytes(*source, sectors, s, length);
    *answer = ValidateInProcess(kind, bytes, seconds);
    // The sectors were readable a moment ago; one that no longer is leaves
    // the file to be written as its walk found it.
    if (bytes.Failed()) *answer = ValidatorAnswer::Refused;
    // A decoder that crashed or hung proves nothing either way.
    return *answer != ValidatorAnswer::Failed;
  };
  auto save = [&context, path = std::move(path), sectors, length, answer, shootingTime] {
    // A file the folder would not take is counted among the failed writes.
    if (!WriteRescuedRun(context, path, sectors, length)) return false;
    if (shootingTime > 0) StampFileTime(context, path, shootingTime);
    if (*answer == ValidatorAnswer::Decoded) MarkDecoded(context, path);
    return true;
  };
  if (!CheckThenSave(context, length, std::move(check), std::move(save), Refusal::DecoderFailed))
    return CarveResult::Refused(Refusal::DecoderFailed);
  // Beside the scan the decoder answers later: the report has the verdict.
  if (context.checks) return CarveResult::Accepted(length);
  return CarveResult::Accepted(
      length, *answer == ValidatorAnswer::Decoded ? Verdict::Decoded : Verdict::Structure);
}

}  // namespace

CarveResult SaveValidatedFile(ScanContext& context, int64_t startOffset, const char* extension,
                              DecoderKind kind, std::span<const uint8_t> bytes,
                              const SectorList& sectors, double shootingTime, int seconds) {
  return SaveValidatedSectors(context, RescuedFilePath(context, startOffset, extension), kind,
                              sectors, static_cast<int64_t>(bytes.size()), shootingTime, seconds);
}

CarveResult SaveValidatedRun(ScanContext& context, const SectorRun& run, int64_t length,
                             const char* extension, DecoderKind kind, int64_t cap, int seconds) {
  const std::string path = RescuedFilePath(context, run.StartOffset(), extension);
  if (length > cap) {
    WriteRescuedRun(context, path, run.Sectors(), length);
    return CarveResult::Accepted(length, Verdict::Structure);
  }
  return SaveValidatedSectors(context, path, kind, run.Sectors(), length, -1.0, seconds);
}

}  // namespace snapsalvage
