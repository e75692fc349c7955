#include "carvers/containers/zip.h"

#include <array>
#include <cstring>
#include <limits>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kEndOfCentralDirectory = 0x06054B50;
// A compressed size that says "see the ZIP64 extra field", never a size.
constexpr uint32_t kZip64Size = 0xFFFFFFFF;
constexpr int64_t kMaxOoxmlRecord = 104857600;
// Sectors a reading walk holds before dropping them: the progress line
// counts window sectors and is refreshed every 200.
constexpr int32_t kReadWindowSectors = 200;

enum class Bodies { Skip, Read };

// What the central directory's part names say the package is.
class PackageNames {
 public:
  void See(const uint8_t* name, int64_t length) {
    const auto is = [&](const char* text) {
      const int64_t n = static_cast<int64_t>(std::strlen(text));
      if (length < n) return false;
      // Part names compare without regard to case.
      for (int64_t i = 0; i < n; ++i)
        if ((name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]) != text[i]) return false;
      return true;
    };
    if (length == 19 && is("[content_types].xml")) contentTypes_ = true;
    if (kind_) return;
    struct Kind {
      const char* folder;
      const char* extension;
    };
    static constexpr std::array<Kind, 3> kKinds = {
        {{"word/", ".DOCX"}, {"xl/", ".XLSX"}, {"ppt/", ".PPTX"}}};
    for (const Kind& kind : kKinds)
      if (is(kind.folder)) kind_ = kind.extension;
  }

  // A package that does not list [Content_Types].xml first is taken for
  // Office Open XML only when its directory lists it somewhere.
  const char* Extension(bool listedFirst) const {
    return kind_ && (listedFirst || contentTypes_) ? kind_ : ".ZIP";
  }

 private:
  bool contentTypes_ = false;
  const char* kind_ = nullptr;
};

// Window coordinates count the bytes the run has put into its window;
// sectors taken without reading are not among them, so a file offset is a
// window coordinate plus the sectors skipped before it. Every position the
// walk still uses lies at or after the window's end at the last skip.
bool Ensure(SectorRun& run, int64_t end) {
  const int64_t need = end - run.WindowBase();
  return need <= std::numeric_limits<int32_t>::max() &&
         run.EnsureBuffered(static_cast<int32_t>(need));
}

const uint8_t* At(SectorRun& run, int64_t position) {
  return run.Window().data() + (position - run.WindowBase());
}

int64_t WindowEnd(const SectorRun& run) {
  return run.WindowBase() + run.Filled();
}

// Reads every sector up to `end` and keeps only the last ones.
bool ReadThrough(SectorRun& run, int64_t end) {
  const int64_t bytesPerSector = run.Context().bytesPerSector;
  while (WindowEnd(run) < end) {
    if (run.Filled() >= kReadWindowSectors * bytesPerSector) run.DiscardBefore(WindowEnd(run));
    if (!run.LoadSector(true)) return false;
  }
  return true;
}

// Walks the records from the first local header to the end of central
// directory. Returns the file's length, or -1 when the walk fails. The end
// record states where the central directory begins, counted from the
// archive's first byte: a walk that finds it elsewhere began at a later
// entry of a longer archive, whose true start lies before it.
int64_t WalkRecords(SectorRun& run, Bodies bodies, PackageNames& names, Refusal& why) {
  const int64_t bytesPerSector = run.Context().bytesPerSector;
  int64_t position = 0;
  int64_t skipped = 0;
  int64_t directoryStart = -1;  // file offset of the first central record
  for (;;) {
    run.DiscardBefore(position);
    if (!Ensure(run, position + 4)) return why = Refusal::Truncated, -1;
    const uint32_t signature = Le32(At(run, position));
    const int64_t fixed = signature == kLocalHeader             ? 30
                          : signature == kCentralHeader         ? 46
                          : signature == kEndOfCentralDirectory ? 22
                                                                : 0;
    if (fixed == 0 || !Ensure(run, position + fixed)) return why = Refusal::Truncated, -1;
    const uint8_t* header = At(run, position);
    int64_t length = 0;
    int64_t nameLength = -1;            // of a central directory entry
    uint32_t statedDirectoryStart = 0;  // of the end record
    const int64_t fileOffset = position + skipped * bytesPerSector;
    if (signature != kLocalHeader && directoryStart < 0) directoryStart = fileOffset;
    if (signature == kLocalHeader) {
      const uint32_t compressed = Le32(header + 18);
      if (compressed == kZip64Size) return why = Refusal::StructureBroken, -1;
      const int64_t dataStart = 30 + Le16(header + 26) + Le16(header + 28);
      length = dataStart + int64_t{compressed};
      // A file stored in the entry (a document in an archive) may have been
      // rescued already: it is this archive's content.
      run.AllowInnerFile(fileOffset + dataStart, compressed);
    } else if (signature == kCentralHeader) {
      nameLength = Le16(header + 28);
      length = 46 + nameLength + Le16(header + 30) + Le16(header + 32);
    } else {
      length = 22 + int64_t{Le16(header + 20)};
      statedDirectoryStart = Le32(header + 16);
    }
    int64_t end = position + length;
    if (bodies == Bodies::Read) {
      if (length > kMaxOoxmlRecord) return why = Refusal::TooLarge, -1;
      if (nameLength >= 0) {
        if (!Ensure(run, position + 46 + nameLength)) return why = Refusal::Truncated, -1;
        names.See(At(run, position + 46), nameLength);
      }
      if (!ReadThrough(run, end)) return why = Refusal::Truncated, -1;
    } else {
      // Whole sectors between what the window holds and the record's last
      // two sectors are taken unread. Counting from the window's end rather
      // than the record's start keeps a header that straddles a sector
      // boundary from sending the walk into a skipped sector.
      const int64_t readEnd = WindowEnd(run);
      int64_t known = end;  // window coordinates below it hold this record's bytes
      while (end - WindowEnd(run) >= 2 * bytesPerSector) {
        if (!run.SkipSector()) return why = Refusal::Truncated, -1;
        end -= bytesPerSector;
        ++skipped;
        known = readEnd;
      }
      if (!Ensure(run, end)) return why = Refusal::Truncated, -1;
      if (nameLength >= 0 && position + 46 + nameLength <= known)
        names.See(At(run, position + 46), nameLength);
    }
    position = end;
    if (signature == kEndOfCentralDirectory) {
      if (statedDirectoryStart != kZip64Size && statedDirectoryStart != directoryStart)
        return why = Refusal::StructureBroken, -1;
      return position + skipped * bytesPerSector;
    }
  }
}

enum class Naming { Zip, Corel, Ooxml };

CarveResult CarveZipFamily(ScanContext& context, int64_t startOffset, Bodies bodies,
                           Naming naming) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  if (run.Filled() < 4 || Le32(run.Window().data()) != kLocalHeader)
    return CarveResult::Refused(Refusal::Signature);
  PackageNames names;
  Refusal why = Refusal::None;
  const int64_t length = WalkRecords(run, bodies, names, why);
  if (length < 0) return CarveResult::Refused(why);
  run.Commit();
  const char* extension =
      naming == Naming::Corel ? ".CDR" : names.Extension(naming == Naming::Ooxml);
  WriteRescuedRun(context, RescuedFilePath(context, startOffset, extension), run.Sectors(), length);
  return CarveResult::Accepted(length);
}

FileTypeCode RecogniseZip(const uint8_t* s) {
  if (Le32(s) != kLocalHeader) return kNoType;
  if (std::memcmp(s + 30, "[Content_Types].xml", 19) == 0) return Ooxml;
  if (std::memcmp(s + 30, "content/riffData.cdr", 20) == 0) return CorelZip;
  return Zip;
}

constexpr TypeCodeRole kZipCodes[] = {
    {Zip, CarveZip, CarvePass::First},
    {CorelZip, CarveCorelZip, CarvePass::First},
    {Ooxml, CarveOoxml, CarvePass::First},
};
constexpr const char* kZipExtensions[] = {".DOCX", ".XLSX", ".PPTX", ".ZIP", ".CDR"};

}  // namespace

constinit const FileFormat kZipFileFormat{
    .name = "ZIP",
    .recognise = RecogniseZip,
    .leadBytes = "P",
    .codes = kZipCodes,
    .extensions = kZipExtensions,
};

CarveResult CarveZip(ScanContext& context, int64_t startOffset) {
  return CarveZipFamily(context, startOffset, Bodies::Skip, Naming::Zip);
}

CarveResult CarveCorelZip(ScanContext& context, int64_t startOffset) {
  return CarveZipFamily(context, startOffset, Bodies::Skip, Naming::Corel);
}

CarveResult CarveOoxml(ScanContext& context, int64_t startOffset) {
  return CarveZipFamily(context, startOffset, Bodies::Read, Naming::Ooxml);
}

}  // namespace snapsalvage
