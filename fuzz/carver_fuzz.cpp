// Every carver over an in-memory source made of the input: the first sector
// is the input's start. The first two bytes choose the carver's type code,
// the cluster size, the chosen types, the rule set (0x40) and whether a
// file the classifier finds further in is carved first, as the recovery
// pass carves from the last candidate down; the rest is the image. After each run the bitmap
// must show one of the two outcomes: released (nothing marked but what the
// earlier file holds) or committed (the first sector marked, and nothing
// beyond the range end but the last cluster's tail and the earlier file);
// the earlier file's sectors are never given back. Under the extended rules
// the pictures found broken are then looked for in pieces (0x20 marks every
// third cluster as another file's first, so that the pieces lie apart), and
// no sector taken before is given back by that either.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "carvers/images/jpeg_reassembly.h"
#include "scan/sector_run.h"
#include "source/source_device.h"

using namespace snapsalvage;

namespace {

// Every type code with a carver, whichever pass runs it.
const std::vector<const TypeCodeRole*>& CarvedCodes() {
  static const std::vector<const TypeCodeRole*> roles = [] {
    std::vector<const TypeCodeRole*> found;
    for (const FileFormat* format : AllFormats())
      for (const TypeCodeRole& role : format->codes)
        if (role.carve) found.push_back(&role);
    return found;
  }();
  return roles;
}

// Every type a format names: all pictures chosen.
uint32_t EveryType() {
  uint32_t mask = 0;
  for (const FileFormat* format : AllFormats()) mask |= format->typeBit;
  return mask;
}

const std::string& OutputFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/snapsalvage-fuzz-XXXXXX";
    return std::string(mkdtemp(pattern)) + "/";
  }();
  return folder;
}

int RemoveOutput() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(OutputFolder(), ec))
    std::filesystem::remove_all(entry.path(), ec);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first byte is a carved type code, or picks one by its place.
  const TypeCodeRole* named = RoleOf(static_cast<FileTypeCode>(data[0]));
  const TypeCodeRole& role =
      named && named->carve ? *named : *CarvedCodes()[data[0] % CarvedCodes().size()];
  const uint32_t spc = 1u << (data[1] & 3);
  std::vector<uint8_t> image(data + 2, data + size);
  image.resize((image.size() + 511) / 512 * 512 + 512 * 4);  // room past the input
  const int64_t lastSector = static_cast<int64_t>(image.size() / 512) - 1;
  // A range that may end inside the file: the last few sectors are beyond it.
  const int64_t rangeLast = lastSector - (data[1] >> 2 & 3);

  SourceDevice device;
  OpenSourceFrom(device, std::make_unique<MemorySource>(std::move(image)), false, "fuzz");
  ScanSettings settings;
  settings.typeMask = (data[1] & 0x80) ? EveryType() : 0;  // every type, or none: nothing written
  if (data[1] & 0x40) settings.rules = RuleSet::Extended;
  settings.outputFolder = OutputFolder();
  settings.dateFrom = kNoTime;
  settings.dateTo = kOpenEndDate;
  SectorBitmap bitmap(lastSector);
  ScanObserver observer;
  RecoveryView view;
  ScanContext context{device, settings, bitmap, observer, view, 512, spc, 0, rangeLast};
  if (data[1] & 0x10) {
    // The first sector past the start that the classifier takes for a file
    // of a carved kind: it is carved first, as a file inside this one is.
    for (int64_t n = 1; n <= rangeLast; ++n) {
      uint8_t sector[512];
      if (ReadSourceCached(device, sector, 512, n * 512, rangeLast) != 0) break;
      const TypeCodeRole* inner = RoleOf(ClassifySector(sector));
      if (!inner || inner->code == FatDirectory || !inner->carve) continue;
      inner->carve(context, n * 512);
      break;
    }
  }
  if (data[1] & 0x20)
    for (int64_t n = 2 * spc; n <= rangeLast; ++n)
      if (n / spc % 3 == 2) bitmap.MarkSector(n);
  std::vector<bool> before(static_cast<size_t>(lastSector + 1));
  for (int64_t n = 0; n <= lastSector; ++n)
    before[static_cast<size_t>(n)] = bitmap.IsSectorMarked(n);
  if (before[0]) return RemoveOutput();

  role.carve(context, 0);

  const bool committed = bitmap.IsSectorMarked(0);
  const int64_t tailEnd = (rangeLast / spc + 1) * spc - 1;
  for (int64_t n = 0; n <= lastSector; ++n) {
    const bool marked = bitmap.IsSectorMarked(n), earlier = before[static_cast<size_t>(n)];
    if (earlier && !marked) std::abort();               // the earlier file lost a sector
    if (!committed && marked != earlier) std::abort();  // a released run left marks behind
    if (committed && n > tailEnd && marked != earlier)
      std::abort();  // marked beyond the range and its cluster
  }
  ReassembleBrokenPictures(context, true);
  for (int64_t n = 0; n <= lastSector; ++n)
    if (before[static_cast<size_t>(n)] && !bitmap.IsSectorMarked(n))
      std::abort();  // the search gave back a sector another file holds
  return RemoveOutput();
}
