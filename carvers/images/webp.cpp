#include "carvers/images/webp.h"

#include <cstring>

#include "carvers/validated_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxLength = 104857600;  // a picture is held to 100 MiB

FileTypeCode RecogniseWebp(const uint8_t* sector) {
  return std::memcmp(sector, "RIFF", 4) == 0 && std::memcmp(sector + 8, "WEBP", 4) == 0 ? RiffWebp
                                                                                        : kNoType;
}

// Under the classic rules a RIFF start of an unknown form ends the search:
// so does a WebP start, until the extended rules know it.
constexpr TypeCodeRole kWebpCodes[] = {
    {RiffWebp, CarveWebp, CarvePass::First, 1.0f, RuleSet::Extended, RuleSet::Extended, kNotAFile},
};
constexpr const char* kWebpExtensions[] = {".WEBP"};

}  // namespace

constinit const FileFormat kWebpFileFormat{
    .name = "WebP",
    .recognise = RecogniseWebp,
    .leadBytes = "R",
    .codes = kWebpCodes,
    .extensions = kWebpExtensions,
    .typeBit = kTypeWebp,
};

CarveResult CarveWebp(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  if (RecogniseWebp(run.Window().data()) == kNoType)
    return CarveResult::Refused(Refusal::Signature);
  // The RIFF size counts what follows its own field; an odd one is padded.
  const int64_t stated = int64_t{Le32(run.Window().data() + 4)} + 8;
  if (stated < 20) return CarveResult::Refused(Refusal::StructureBroken);
  if (stated > kMaxLength) return CarveResult::Refused(Refusal::TooLarge);
  const int64_t length = run.TakeStatedLength(stated, SectorRun::StatedBytes::Kept);
  // A picture cut short does not decode: there is nothing to prove.
  if (length < stated) return CarveResult::Refused(Refusal::Truncated);
  run.TrimRun(length);
  run.Commit();
  if (!(context.settings.typeMask & kTypeWebp))
    return CarveResult::Accepted(length, Verdict::Structure);
  const std::span<const uint8_t> bytes(run.Window().data(), static_cast<size_t>(length));
  return SaveValidatedFile(context, startOffset, ".WEBP", "webp", bytes, run.Sectors());
}

}  // namespace snapsalvage
