#include "scan/keep_file.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scan/background_checks.h"
#include "scan/rescued_output.h"
#include "scan/run_bytes.h"
#include "scan/validator_process.h"

namespace snapsalvage {

namespace {

// Reads the file along its extents, whole sectors at a time, up to one
// read-ahead window, and hands the bytes on in order. A sector that cannot
// be read again fails the file rather than leaving a hole of stale bytes.
bool ProduceFromSource(ScanContext& context, const FoundFile& file,
                       const std::function<bool(std::span<const uint8_t>)>& put) {
  const int64_t s = context.bytesPerSector;
  std::vector<uint8_t> batch(static_cast<size_t>(kReadAheadBytes));
  int64_t left = file.place.length;
  for (const Extent& extent : file.place.extents) {
    const int64_t first = extent.offset / s;
    int64_t skip = extent.offset - first * s;  // into the first sector read
    int64_t rest = std::min(extent.length, left);
    for (int64_t k = 0; rest > 0;) {
      const int64_t n = std::min(int64_t{kReadAheadBytes} / s, (skip + rest + s - 1) / s);
      const int32_t bytes = static_cast<int32_t>(n * s);
      const int64_t at = (first + k) * s;
      const uint8_t* data = PeekSourceCached(context.source, bytes, at, context.rangeLastSector);
      if (!data) {
        if (context.Read(batch.data(), bytes, at) != 0) return false;
        data = batch.data();
      }
      const int64_t piece = std::min<int64_t>(rest, bytes - skip);
      if (!put(std::span<const uint8_t>(data + skip, static_cast<size_t>(piece)))) return false;
      rest -= piece;
      left -= piece;
      skip = 0;
      k += n;
    }
    if (left <= 0) break;
  }
  return left == 0;
}

// A checked file is written after its check, maybe once the carver that
// found it is gone, and so from the source, never from bytes it held.
FoundFile FromTheSource(const FoundFile& file) {
  FoundFile copy = file;
  copy.bytes = {};
  return copy;
}

// What the report says of a file by its validator's answer.
Verdict VerdictOf(ValidatorAnswer answer) {
  switch (answer) {
    case ValidatorAnswer::Decoded:
      return Verdict::Decoded;
    case ValidatorAnswer::Damaged:
      return Verdict::Damaged;
    case ValidatorAnswer::Refused:
    case ValidatorAnswer::Failed:
    case ValidatorAnswer::Unavailable:
      break;
  }
  return Verdict::Structure;
}

// The validator is fed from the source slice by slice, and the file is
// written from the source after its answer: a file of hundreds of megabytes
// is never held whole, nor copied while its check waits.
CarveResult KeepDecodedByValidator(ScanContext& context, const FoundFile& file) {
  // Written by the check, on whichever thread runs it, and read by the save,
  // which runs after it on the scan's thread.
  auto answer = std::make_shared<ValidatorAnswer>(ValidatorAnswer::Unavailable);
  auto check = [source = context.source.source.get(),
                sectors = SectorsUnder(file.place.extents, context.bytesPerSector),
                length = file.place.length, s = int64_t{context.bytesPerSector},
                kind = file.decoder, answer, seconds = file.decoderSeconds] {
    RunBytes bytes(*source, sectors, s, length);
    *answer = ValidateInProcess(kind, bytes, seconds);
    // The sectors were readable a moment ago; one that no longer is leaves
    // the file to be written as its walk found it.
    if (bytes.Failed()) *answer = ValidatorAnswer::Refused;
    // A decoder that crashed or hung proves nothing either way.
    return *answer != ValidatorAnswer::Failed;
  };
  auto save = [&context, file = FromTheSource(file), answer] {
    // A file the folder would not take is counted among the failed writes.
    return WriteFoundFile(context, file, VerdictOf(*answer));
  };
  if (!CheckThenSave(context, {.length = file.place.length,
                               .check = std::move(check),
                               .save = std::move(save),
                               .whenRefused = Refusal::DecoderFailed}))
    return CarveResult::Refused(Refusal::DecoderFailed);
  // Beside the scan the decoder answers later: the report has the verdict.
  if (context.checks) return CarveResult::Accepted(file.place.length);
  return CarveResult::Accepted(file.place.length, VerdictOf(*answer));
}

// What of a checked file is written, and as what: all of it when it is
// sound; when it is damaged, under the classic rules all of it as found,
// marked damaged (the top of a lost photo may be all a user has left), and
// under the extended rules the part before the cluster where its data
// stopped decoding, as a partial file. None when that part would show
// nothing.
struct CheckedPart {
  FilePlace place;
  Verdict verdict = Verdict::None;
};

// A damaged picture that may lie in pieces waits, under the extended rules,
// for the reassembly that follows the passes.
bool WaitsForItsPieces(const ScanContext& context, const FoundFile& file,
                       const CheckAnswer& answer) {
  return file.mayBeInPieces && answer.kind == CheckAnswer::Kind::Damaged &&
         Includes(context.settings.rules, RuleSet::Extended);
}

CheckedPart PartToWrite(const ScanContext& context, const FoundFile& file,
                        const CheckAnswer& answer) {
  switch (answer.kind) {
    case CheckAnswer::Kind::Sound:
      return {file.place, file.cutShort ? Verdict::Structure : Verdict::Decoded};
    case CheckAnswer::Kind::Damaged: {
      if (!Includes(context.settings.rules, RuleSet::Extended))
        return {file.place, Verdict::Damaged};
      FilePlace part = CutAtCluster(file.place, answer.troubleAt, context.bytesPerSector,
                                    context.sectorsPerCluster);
      if (part.length <= answer.showsFrom) return {};
      const bool cut = part.length < file.place.length;
      return {std::move(part), cut ? Verdict::Partial : Verdict::Damaged};
    }
    case CheckAnswer::Kind::Refused:
      break;
  }
  return {};
}

// Writes what PartToWrite allows; false when that is nothing or the folder
// would not take it.
bool WritePart(ScanContext& context, const FoundFile& file, const CheckAnswer& answer) {
  CheckedPart part = PartToWrite(context, file, answer);
  if (part.verdict == Verdict::None) return false;
  FoundFile written = file;
  written.place = std::move(part.place);
  return WriteFoundFile(context, written, part.verdict);
}

// The decode's verdict decides only whether the file is written, so it can
// run beside the scan; it reads the file again from the source, slice by
// slice, and so does the write.
CarveResult KeepChecked(ScanContext& context, const FoundFile& file) {
  // Written by the check, on whichever thread runs it, and read by the save,
  // which runs after it on the scan's thread.
  auto answer = std::make_shared<CheckAnswer>(false);
  auto check = [&context, source = context.source.source.get(),
                sectors = SectorsUnder(file.place.extents, context.bytesPerSector),
                s = int64_t{context.bytesPerSector}, file = FromTheSource(file), answer] {
    RunBytes bytes(*source, sectors, s, file.place.length);
    *answer = file.check(bytes);
    return WaitsForItsPieces(context, file, *answer) ||
           PartToWrite(context, file, *answer).verdict != Verdict::None;
  };
  // A file the folder would not take is counted among the failed writes.
  auto save = [&context, file = FromTheSource(file), answer] {
    return WriteChecked(context, file, *answer);
  };
  if (!CheckThenSave(
          context,
          {.length = file.place.length, .check = std::move(check), .save = std::move(save)}))
    return CarveResult::Refused(Refusal::ValidationFailed);
  return CarveResult::Accepted(file.place.length);
}

}  // namespace

bool WriteFoundFile(ScanContext& context, const FoundFile& file, Verdict verdict) {
  const bool broken = verdict == Verdict::Damaged || verdict == Verdict::Partial;
  // Under the extended rules the output folder holds only files that proved
  // themselves; what their decoder found broken goes apart.
  const bool apart = broken && Includes(context.settings.rules, RuleSet::Extended);
  const std::string path =
      apart ? DamagedFilePath(context, file.place.startOffset, file.extension.c_str())
            : RescuedFilePath(context, file.place.startOffset, file.extension.c_str());
  const auto produce = [&](const std::function<bool(std::span<const uint8_t>)>& put) {
    return file.bytes.empty() ? ProduceFromSource(context, file, put) : put(file.bytes);
  };
  // A broken file is not a rescued one: it is counted apart.
  if (!context.output->Deliver(context, path, file.counted && !broken,
                               ByteRunsOf(file.place.extents), produce))
    return false;
  if (broken && file.counted) ++context.damagedFiles;
  if (file.shootingTime > 0) context.output->Stamp(path, file.shootingTime);
  if (file.cutShort) context.output->MarkTruncated(path);
  // A file cut short is never said to be decoded.
  context.output->MarkVerdict(
      path, file.cutShort && verdict == Verdict::Decoded ? Verdict::Structure : verdict);
  return true;
}

bool WriteChecked(ScanContext& context, const FoundFile& file, const CheckAnswer& answer) {
  // Its pieces are looked for once every file in one piece has its sectors.
  if (WaitsForItsPieces(context, file, answer)) {
    context.brokenPictures.push_back({file, answer});
    return true;
  }
  return WritePart(context, file, answer);
}

bool WritePartOf(ScanContext& context, const BrokenPicture& picture) {
  return WritePart(context, picture.file, picture.answer);
}

CarveResult KeepFile(ScanContext& context, const FoundFile& file) {
  switch (file.proof) {
    case Proof::Structure:
      WriteFoundFile(context, file, Verdict::Structure);
      return CarveResult::Accepted(file.place.length, Verdict::Structure);
    case Proof::WalkDecoded:
    case Proof::Preview:
      WriteFoundFile(context, file, Verdict::Decoded);
      return CarveResult::Accepted(file.place.length,
                                   file.cutShort ? Verdict::Structure : Verdict::Decoded);
    case Proof::Decoder:
      return KeepDecodedByValidator(context, file);
    case Proof::Check:
      return KeepChecked(context, file);
  }
  return CarveResult::Refused(Refusal::ValidationFailed);
}

}  // namespace snapsalvage
