#include "carvers/containers/iso_media.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "carvers/containers/matroska.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kMaxFtypSize = 256;
// The window is compacted once the next header lies this many sectors in.

constexpr char kTopLevelBoxes[][5] = {"isom", "free", "uuid", "mdat", "moov", "wide"};

// Under the extended rules, every box the ISO base media family places at a
// file's top level, so that a fragmented recording (an action camera's, a
// DASH stream's) is taken whole: the movie and its fragments with their
// random access index, media data plain or identified, free space, metadata
// and its container, progressive download information, the segment type and
// indexes, producer reference times and event messages of a stream, the
// extended type; QuickTime's "wide" and preview "pnot"; anyone's "uuid"; and
// the classic rules' "isom". Any other type is another file's bytes, or a
// second "ftyp" that starts one.
constexpr char kFamilyTopLevelBoxes[][5] = {
    "moov", "mdat", "moof", "mfra", "free", "skip", "wide", "uuid", "meta", "meco",
    "pdin", "styp", "sidx", "ssix", "prft", "emsg", "imda", "etyp", "pnot", "isom",
};

// The boxes that hold the media or say where it lies: without one of them a
// file holds nothing to play or to mend.
constexpr char kMediaBoxes[][5] = {"moov", "mdat", "moof", "imda"};

template <size_t N>
bool IsOneOf(const uint8_t* type, const char (&names)[N][5]) {
  return std::any_of(std::begin(names), std::end(names),
                     [type](const char* name) { return std::memcmp(type, name, 4) == 0; });
}

std::string ExtensionForBrand(const uint8_t* brand) {
  const auto is = [brand](const char* prefix) {
    return std::memcmp(brand, prefix, std::strlen(prefix)) == 0;
  };
  if (is("qt  ")) return ".MOV";
  if (is("3gp") || is("3g2")) return ".3GP";
  if (is("M4A ") || is("M4B ") || is("M4P ")) return ".M4A";
  return ".MP4";
}

// Under the extended rules, the name its files go by where the brand is
// known for one: iTunes video (plain, HD, protected), Adobe's Flash video,
// Motion JPEG 2000, and every 3GPP and 3GPP2 brand. Every other brand (isom,
// iso2 to iso9, avc1, mp41, mp42, dash, Sony's XAVC S and MSNV, Nero's NDAS
// and the rest) is an MP4.
const char* FamilyExtension(const uint8_t* brand) {
  const auto is = [brand](const char* prefix) {
    return std::memcmp(brand, prefix, std::strlen(prefix)) == 0;
  };
  if (is("qt  ")) return ".MOV";
  if (is("M4V ") || is("M4VH") || is("M4VP")) return ".M4V";
  if (is("3g")) return ".3GP";
  if (is("M4A ") || is("M4B ") || is("M4P ")) return ".M4A";
  if (is("f4v ")) return ".F4V";
  if (is("mjp2") || is("mj2s")) return ".MJ2";
  return ".MP4";
}

// Where a walk ended.
struct WalkEnd {
  int64_t length = -1;  // of the file; -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
  bool media = false;  // a box of kMediaBoxes was met
};

// The file's length once its top-level boxes run into a header that is not
// one of them (the extended rules know more of them), or a refusal. Box
// interiors are taken without reading but for their last sector's worth.
// A box the range cuts
// makes the classic rules give the file up; the extended ones keep what the
// range holds of it, cut short, as a camera's card imaged only in part.
WalkEnd WalkBoxes(RunCursor& in, int64_t ftypSize, bool extended) {
  SectorRun& run = in.Run();
  const int64_t sectorSize = run.Context().bytesPerSector;
  in.Advance(ftypSize);
  int64_t total = ftypSize;
  bool media = false;
  const auto whole = [&] { return WalkEnd{total, false, Refusal::None, media}; };
  const auto refused = [](Refusal why) { return WalkEnd{-1, false, why}; };
  for (;;) {
    // Every box so far is whole: a range ending at the next header ends the
    // file rather than losing it.
    switch (in.Hold(8)) {
      case WindowLoad::Done:
        break;
      case WindowLoad::RangeEnded:
        return whole();
      case WindowLoad::Failed:
        return refused(Refusal::Truncated);
    }
    const uint8_t* type = in.Data() + 4;
    if (!(extended ? IsOneOf(type, kFamilyTopLevelBoxes) : IsOneOf(type, kTopLevelBoxes)))
      return whole();
    media = media || IsOneOf(type, kMediaBoxes);
    uint64_t size = Be32(in.Data());
    if (size == 1) {
      // The 64-bit form: the length follows the type.
      switch (in.Hold(16)) {
        case WindowLoad::Done:
          break;
        case WindowLoad::RangeEnded:
          return whole();
        case WindowLoad::Failed:
          return refused(Refusal::Truncated);
      }
      const uint8_t* large = in.Data() + 8;
      size = Be64(large);
      if (size < 16) return whole();
    } else if (size < 8) {
      // 0 ("to the end of the file", a length nobody wrote down) or shorter
      // than a header: nothing tells where the box ends, so the file ends
      // before it, and the walk never stands still.
      return whole();
    }
    // What the range holds of a box it cuts: the file's sectors up to its
    // end (the file offset is held to 63 bits).
    const auto cut = [&run, total, size] {
      const int64_t boxEnd = size > static_cast<uint64_t>(INT64_MAX - total)
                                 ? INT64_MAX
                                 : total + static_cast<int64_t>(size);
      return run.ClaimStatedLength(boxEnd);
    };
    // A box longer than all the range still offers cannot end in it; this
    // also keeps every sum below in 64 bits.
    const int64_t offered = in.Reachable();
    if (size > static_cast<uint64_t>(offered)) {
      if (!extended) return refused(Refusal::TooLarge);
      return {cut(), true, Refusal::None, media};
    }
    switch (in.PassUnread(static_cast<int64_t>(size), sectorSize) ? WindowLoad::Done
                                                                  : in.Shortfall()) {
      case WindowLoad::Done:
        break;
      case WindowLoad::RangeEnded:
        if (!extended) return refused(Refusal::Truncated);
        return {cut(), true, Refusal::None, media};
      case WindowLoad::Failed:
        return refused(Refusal::Truncated);
    }
    total += static_cast<int64_t>(size);
  }
}

FileTypeCode RecogniseIsoMedia(const uint8_t* s) {
  if (s[0] != 0 || s[1] != 0 || std::memcmp(s + 4, "ftyp", 4) != 0) return kNoType;
  if (std::memcmp(s + 8, "3gp", 3) == 0) return Iso3gp;
  if (std::memcmp(s + 8, "mp4", 3) == 0) return IsoMp4;
  return IsoOther;
}

// A file type box of each brand family.
constexpr SampleBytes kMp4Start[] = {{.at = 0,
                                      .bytes = "\x00\x00\x00\x18"
                                               "ftypmp42"sv}};
constexpr SampleBytes k3gpStart[] = {{.at = 0,
                                      .bytes = "\x00\x00\x00\x18"
                                               "ftyp3gp4"sv}};
constexpr SampleBytes kQuickTimeStart[] = {{.at = 0,
                                            .bytes = "\x00\x00\x00\x18"
                                                     "ftypqt  "sv}};
constexpr TypeCodeRole kIsoMediaCodes[] = {
    {.code = IsoMp4, .carve = CarveIsoMedia, .pass = CarvePass::First, .sample = kMp4Start},
    {.code = Iso3gp, .carve = CarveIsoMedia, .pass = CarvePass::First, .sample = k3gpStart},
    {.code = IsoOther, .carve = CarveIsoMedia, .pass = CarvePass::First, .sample = kQuickTimeStart},
};
constexpr const char* kIsoMediaExtensions[] = {".MOV", ".3GP", ".M4A", ".MP4",
                                               ".M4V", ".F4V", ".MJ2"};

}  // namespace

constinit const FileFormat kIsoMediaFileFormat{
    .name = "ISO media",
    .recognise = RecogniseIsoMedia,
    .leadBytes = std::string_view("\0", 1),
    .codes = kIsoMediaCodes,
    .extensions = kIsoMediaExtensions,
};

CarveResult CarveIsoMedia(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  const uint8_t* first = in.Data();
  if (RecogniseIsoMedia(first) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const uint32_t ftypSize = static_cast<uint32_t>(Be32(first));
  if (ftypSize >= kMaxFtypSize) return CarveResult::Refused(Refusal::StructureBroken);
  const bool extended = Includes(context.settings.rules, RuleSet::Extended);
  const std::string extension =
      extended ? FamilyExtension(first + 8) : ExtensionForBrand(first + 8);
  // An "ftyp" size below 8 ends the walk before the first box: no file.
  const WalkEnd end = ftypSize < 8 ? WalkEnd{} : WalkBoxes(in, ftypSize, extended);
  if (end.length <= 0) return CarveResult::Refused(end.why);
  // A file whose index was lost keeps its media data, which a repair tool
  // mends with a sound file of the same camera; one with neither holds
  // nothing of a video, and the extended rules leave its sectors free.
  if (extended && !end.media) return CarveResult::Refused(Refusal::StructureBroken);
  run.TrimRun(end.length);
  run.Commit();
  if (extended)
    return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                           .extension = extension.c_str(),
                                           .cutShort = end.cutShort}));
  KeepFile(context, {.place = PlaceOf(run, end.length), .extension = extension});
  return CarveResult::Accepted(end.length);
}

}  // namespace snapsalvage
