#include "carvers/containers/ole.h"

#include <array>
#include <cstring>
#include <vector>

#include "scan/keep_file.h"
#include "scan/run_by_offset.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Byte order mark FE FF and sector shift 9: only 512-byte compound sectors.
constexpr uint32_t kByteOrderAndShift = 0x0009FFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr int64_t kCompoundSector = 512;
constexpr int64_t kMaxLength = 104857600;
// The highest compound sector that ends within 100 MiB.
constexpr int64_t kFirstHighestIndex = kMaxLength / kCompoundSector - 2;
// FAT sectors past these describe only compound sectors beyond 100 MiB.
constexpr size_t kMaxFatSectors = (kFirstHighestIndex + 1 + 127) / 128;
constexpr size_t kMaxDirectorySectors = 20;
constexpr size_t kDirectoryEntry = 128;

// The compound file over the run: compound sector n is file bytes
// (n + 1) * 512 to (n + 2) * 512, in run order. Sectors are taken without
// being read and read only when the walk looks at them, so the FAT, DIFAT
// and directory sectors are all that is read of a document.
class CompoundFile {
 public:
  explicit CompoundFile(RunByOffset& file) : file_(file) {}

  int64_t highest = kFirstHighestIndex;  // no sector index above it is fetched

  // The 512 bytes of compound sector n, or null when the run cannot reach or
  // read them. Valid until the next fetch.
  const uint8_t* Fetch(uint32_t n) {
    if (n > highest) return nullptr;
    const int64_t from = (static_cast<int64_t>(n) + 1) * kCompoundSector;
    if (!Claim(from + kCompoundSector) || !file_.Look(from, from + kCompoundSector)) return nullptr;
    return file_.Data() + from;
  }

  // The header and the FAT place sectors up to `bytes`: a file carved
  // earlier on the way may be a stream of this one, which the FAT proves
  // once it is read (ProveStreams).
  bool Claim(int64_t bytes) {
    file_.Run().AllowInnerFilesBefore(bytes);
    return file_.Reach(bytes, false);
  }

 private:
  RunByOffset& file_;
};

// Appends a FAT sector, or drops one beyond what 100 MiB can use; false when
// such a sector holds a used entry, since that file is too long anyway.
bool AppendFatSector(std::vector<uint8_t>& fat, const uint8_t* sector) {
  if (fat.size() < kMaxFatSectors * kCompoundSector) {
    fat.insert(fat.end(), sector, sector + kCompoundSector);
    return true;
  }
  for (int64_t i = 0; i < kCompoundSector; i += 4)
    if (Le32(sector + i) != kFree) return false;
  return true;
}

bool NameIs(const uint8_t* entry, const char* name) {
  const size_t length = std::strlen(name);
  // The stored length counts the terminating zero, in bytes of UTF-16.
  if (entry[64] + (entry[65] << 8) != static_cast<int>(2 * (length + 1))) return false;
  // Compound file names compare without regard to case.
  const auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (size_t i = 0; i < length; ++i)
    if (entry[2 * i + 1] != 0 || lower(entry[2 * i]) != lower(name[i])) return false;
  return true;
}

// The document kind from the streams at the top of the directory tree. Only
// the root's children count: a workbook embedded in a text document sits in
// a storage further down.
const char* Extension(const std::vector<uint8_t>& directory) {
  const size_t entries = directory.size() / kDirectoryEntry;
  constexpr uint8_t kStream = 2, kRoot = 5;
  if (entries == 0 || directory[66] != kRoot) return ".OLE";
  struct Kind {
    const char* name;
    const char* extension;
  };
  static constexpr std::array<Kind, 4> kKinds = {{{"WordDocument", ".DOC"},
                                                  {"Workbook", ".XLS"},
                                                  {"Book", ".XLS"},
                                                  {"PowerPoint Document", ".PPT"}}};
  size_t best = kKinds.size();
  std::vector<bool> seen(entries);
  std::vector<uint32_t> pending = {Le32(&directory[76])};
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id >= entries || seen[id]) continue;
    seen[id] = true;
    const uint8_t* entry = &directory[id * kDirectoryEntry];
    if (entry[66] == kStream)
      for (size_t k = 0; k < best; ++k)
        if (NameIs(entry, kKinds[k].name)) best = k;
    pending.push_back(Le32(entry + 68));
    pending.push_back(Le32(entry + 72));
  }
  return best < kKinds.size() ? kKinds[best].extension : ".OLE";
}

// Windows Installer files by the class id of their root entry, which the
// installer sets on every database, patch and transform it writes; the
// classic rules name them .OLE.
const char* InstallerExtension(const std::vector<uint8_t>& directory) {
  static constexpr uint8_t kClassTail[12] = {0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  if (directory.size() < kDirectoryEntry) return nullptr;
  const uint8_t* clsid = &directory[80];
  if (clsid[1] != 0x10 || clsid[2] != 0x0C || clsid[3] != 0x00 ||
      std::memcmp(clsid + 4, kClassTail, sizeof kClassTail) != 0)
    return nullptr;
  switch (clsid[0]) {
    case 0x84:
      return ".MSI";
    case 0x86:
      return ".MSP";
    case 0x82:
      return ".MST";
    default:
      return nullptr;
  }
}

// A file taken over is a stream of this document when it begins where a
// FAT chain begins (no entry links to it) and the chain runs on through
// consecutive sectors for as long as the file lasts.
void ProveStreams(SectorRun& run, const std::vector<uint8_t>& fat) {
  const size_t entries = fat.size() / 4;
  const auto next = [&](size_t n) { return Le32(&fat[4 * n]); };
  std::vector<bool> linked(entries);
  for (size_t n = 0; n < entries; ++n)
    if (next(n) < entries) linked[next(n)] = true;
  const int64_t sectorBytes = run.Context().bytesPerSector;
  for (const SectorRun::TakenOverStretch& s : run.TakenOver()) {
    if (s.fileOffset < kCompoundSector) continue;
    const size_t head = static_cast<size_t>(s.fileOffset / kCompoundSector - 1);
    if (head >= entries || linked[head] || next(head) == kFree) continue;
    const size_t needed = static_cast<size_t>(s.content * sectorBytes / kCompoundSector);
    size_t chain = 1;
    for (size_t n = head; chain < needed && n + 1 < entries && next(n) == n + 1; ++n) ++chain;
    if (chain >= needed)
      run.AllowInnerFile(s.fileOffset, static_cast<int64_t>(chain) * kCompoundSector);
  }
}

FileTypeCode RecogniseOle(const uint8_t* sector) {
  return std::memcmp(sector, kSignature, sizeof kSignature) == 0 ? OleCompound : kNoType;
}

// The walk of one carve.
CarveResult WalkOle(SectorRun& run) {
  if (!run.Begin()) return run.NotBegun();
  RunByOffset bytes(run);
  if (RecogniseOle(bytes.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  if (!bytes.Reach(kCompoundSector, true)) return CarveResult::Refused(Refusal::Truncated);
  std::array<uint8_t, kCompoundSector> header;
  std::memcpy(header.data(), bytes.Data(), header.size());
  if (Le32(&header[28]) != kByteOrderAndShift)
    return CarveResult::Refused(Refusal::StructureBroken);

  CompoundFile file(bytes);
  std::vector<uint8_t> fat;
  int64_t previous = -1;
  for (int i = 0; i < 109; ++i) {
    const uint32_t d = Le32(&header[76 + 4 * i]);
    if (d == kFree) break;
    if (d > file.highest || d <= previous) return CarveResult::Refused(Refusal::StructureBroken);
    previous = d;
    const uint8_t* sector = file.Fetch(d);
    if (!sector || !AppendFatSector(fat, sector)) return CarveResult::Refused(Refusal::Truncated);
  }

  previous = -1;
  for (uint32_t d = Le32(&header[68]); d != kEndOfChain && d != kFree;) {
    if (d > file.highest || d <= previous) return CarveResult::Refused(Refusal::StructureBroken);
    previous = d;
    const uint8_t* difatSector = file.Fetch(d);
    if (!difatSector) return CarveResult::Refused(Refusal::Truncated);
    std::array<uint8_t, kCompoundSector> difat;
    std::memcpy(difat.data(), difatSector, difat.size());
    for (int i = 0; i < 127; ++i) {
      const uint32_t e = Le32(&difat[4 * i]);
      if (e == kFree) continue;
      const uint8_t* sector = file.Fetch(e);
      if (!sector || !AppendFatSector(fat, sector)) return CarveResult::Refused(Refusal::Truncated);
    }
    d = Le32(&difat[508]);
  }

  for (int64_t k = static_cast<int64_t>(fat.size() / 4) - 1; k >= 0; --k) {
    if (Le32(&fat[4 * k]) == kFree) continue;
    const int64_t length = (k + 2) * kCompoundSector;
    if (length > kMaxLength || !file.Claim(length)) return CarveResult::Refused(Refusal::TooLarge);
    break;
  }
  file.highest = bytes.Reached() / kCompoundSector - 2;

  std::vector<uint8_t> directory;
  for (uint32_t d = Le32(&header[48]); d != kEndOfChain;) {
    if (d > file.highest || directory.size() >= kMaxDirectorySectors * kCompoundSector)
      return CarveResult::Refused(Refusal::TooLarge);
    const uint8_t* sector = file.Fetch(d);
    if (!sector) return CarveResult::Refused(Refusal::Truncated);
    directory.insert(directory.end(), sector, sector + kCompoundSector);
    // The run may reach further than the FAT: past it there is no next link.
    if ((static_cast<size_t>(d) + 1) * 4 > fat.size())
      return CarveResult::Refused(Refusal::StructureBroken);
    d = Le32(&fat[4 * static_cast<size_t>(d)]);
  }

  ProveStreams(run, fat);
  if (!run.TakeOverProven()) return CarveResult::Refused(Refusal::StructureBroken);
  run.Commit();
  ScanContext& context = run.Context();
  const char* extension = Extension(directory);
  if (context.settings.rules == RuleSet::Extended && std::strcmp(extension, ".OLE") == 0)
    if (const char* installer = InstallerExtension(directory)) extension = installer;
  KeepFile(context, {.place = PlaceOf(run, bytes.Reached()), .extension = extension});
  return CarveResult::Accepted(bytes.Reached());
}

constexpr SampleBytes kOleStart[] = {{.at = 0, .bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"}};
constexpr TypeCodeRole kOleCodes[] = {
    {.code = OleCompound, .carve = CarveOle, .pass = CarvePass::First, .sample = kOleStart},
};
constexpr const char* kOleExtensions[] = {".DOC", ".XLS", ".PPT", ".OLE", ".MSI", ".MSP", ".MST"};

}  // namespace

constinit const FileFormat kOleFileFormat{
    .name = "OLE",
    .recognise = RecogniseOle,
    .leadBytes = "\xD0",
    .codes = kOleCodes,
    .extensions = kOleExtensions,
};

CarveResult CarveOle(ScanContext& context, int64_t startOffset) {
  return CarveTakingOver(context, startOffset, WalkOle);
}

}  // namespace snapsalvage
