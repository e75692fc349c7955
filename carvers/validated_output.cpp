#include "carvers/validated_output.h"

#include <memory>
#include <string>
#include <vector>

#include "scan/background_checks.h"
#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "scan/validator_process.h"

namespace snapsalvage {

namespace {

// The check takes the bytes it is given: a file read again for it is moved
// in, not copied a second time (a video of hundreds of megabytes).
CarveResult SaveValidatedBytes(ScanContext& context, int64_t startOffset, const char* extension,
                               const char* kind, std::vector<uint8_t> bytes,
                               std::span<const int64_t> sectors, double shootingTime, int seconds) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  // Written by the check, on whichever thread runs it, and read by the save,
  // which runs after it on the scan's thread.
  auto answer = std::make_shared<ValidatorAnswer>(ValidatorAnswer::Unavailable);
  auto check = [kind = std::string(kind), answer, seconds](std::span<const uint8_t> file) {
    *answer = ValidateInProcess(kind, file, seconds);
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
                              std::span<const int64_t> sectors, double shootingTime, int seconds) {
  return SaveValidatedBytes(context, startOffset, extension, kind,
                            std::vector<uint8_t>(bytes.begin(), bytes.end()), sectors, shootingTime,
                            seconds);
}

CarveResult SaveValidatedRun(ScanContext& context, const SectorRun& run, int64_t length,
                             const char* extension, const char* kind, int64_t cap, int seconds) {
  const std::vector<int64_t>& sectors = run.Sectors();
  const auto asWalked = [&] {
    WriteRescuedRun(context, RescuedFilePath(context, run.StartOffset(), extension), sectors,
                    length);
    return CarveResult::Accepted(length, Verdict::Structure);
  };
  if (length > cap) return asWalked();
  const int64_t s = context.bytesPerSector;
  std::vector<uint8_t> bytes(sectors.size() * static_cast<size_t>(s));
  for (size_t i = 0; i < sectors.size();) {
    // Consecutive sectors are read together, as the output step reads them.
    size_t n = 1;
    while (i + n < sectors.size() && sectors[i + n] == sectors[i] + static_cast<int64_t>(n) &&
           static_cast<int64_t>(n + 1) * s <= kReadAheadBytes)
      ++n;
    // The sectors were readable a moment ago; one that no longer is leaves
    // the file to be written as its walk found it.
    if (context.Read(bytes.data() + i * static_cast<size_t>(s), static_cast<int32_t>(n * s),
                     sectors[i] * s) != 0)
      return asWalked();
    i += n;
  }
  bytes.resize(static_cast<size_t>(length));
  return SaveValidatedBytes(context, run.StartOffset(), extension, kind, std::move(bytes), sectors,
                            -1.0, seconds);
}

}  // namespace snapsalvage
