#include "source/partition_table.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "source/boot_sector.h"
#include "source/byte_order.h"

namespace snapsalvage {

const Partition* PartitionTable::Find(int number) const {
  for (const Partition& p : partitions)
    if (p.number == number) return &p;
  return nullptr;
}

namespace {

constexpr uint8_t kProtectiveType = 0xEE;
// Far more than any real disk chains; a damaged chain must not run on.
constexpr int kMaxLogicals = 128;
// sgdisk and every other tool write 128 entries of 128 bytes; a damaged
// count must not make us read gigabytes.
constexpr int64_t kMaxEntryArrayBytes = 1 << 22;

bool ReadSector(SectorSource& source, int64_t lba, uint32_t sectorBytes,
                std::vector<uint8_t>& out) {
  out.assign(sectorBytes, 0);
  return lba >= 0 && source.ReadAt(out.data(), sectorBytes, lba * sectorBytes) == sectorBytes;
}

bool HasBootSignature(const std::vector<uint8_t>& s) {
  return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

bool IsExtendedType(uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

struct MbrEntry {
  uint8_t status, type;
  int64_t start, count;
  bool Used() const { return type != 0 && count != 0; }
};

MbrEntry EntryAt(const std::vector<uint8_t>& s, int i) {
  const uint8_t* e = s.data() + 0x1BE + 16 * i;
  return {e[0], e[4], Le32(e + 8), Le32(e + 12)};
}

std::string HexType(uint8_t type) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", type);
  return text;
}

// GUIDs are stored with their first three fields little-endian.
std::string GuidText(const uint8_t* g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32(g),
                Le16(g + 4), Le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

uint32_t Crc32(const uint8_t* bytes, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most 4 GiB at once; the entry array is capped far below.
  return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(length)));
}

// One GPT header and its entries, when both check out; `lba` is where the
// header must say it lies.
bool ReadGptAt(SectorSource& source, uint32_t sectorBytes, int64_t lba, int64_t totalSectors,
               PartitionTable& table) {
  std::vector<uint8_t> h;
  if (!ReadSector(source, lba, sectorBytes, h)) return false;
  if (std::string(h.begin(), h.begin() + 8) != "EFI PART") return false;
  const uint32_t headerSize = Le32(&h[12]);
  if (headerSize < 92 || headerSize > sectorBytes) return false;
  const uint32_t headerCrc = Le32(&h[16]);
  std::fill(h.begin() + 16, h.begin() + 20, 0);
  if (Crc32(h.data(), headerSize) != headerCrc) return false;
  if (static_cast<int64_t>(Le64(&h[24])) != lba) return false;
  const uint64_t entriesLba = Le64(&h[72]);
  const uint32_t count = Le32(&h[80]), entrySize = Le32(&h[84]);
  if (entrySize < 128 || entrySize % 8 != 0 || count == 0) return false;
  const int64_t arrayBytes = int64_t{count} * entrySize;
  if (arrayBytes > kMaxEntryArrayBytes) return false;
  if (entriesLba < 2 || entriesLba >= static_cast<uint64_t>(totalSectors)) return false;
  std::vector<uint8_t> entries(static_cast<size_t>(arrayBytes));
  if (source.ReadAt(entries.data(), arrayBytes, static_cast<int64_t>(entriesLba) * sectorBytes) !=
      arrayBytes)
    return false;
  if (Crc32(entries.data(), entries.size()) != Le32(&h[88])) return false;

  static constexpr uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + size_t{i} * entrySize;
    if (std::equal(e, e + 16, kUnused)) continue;
    const uint64_t first = Le64(e + 32), last = Le64(e + 40);
    // As Linux does: an entry must lie on the disk.
    if (first == 0 || first > last || last >= static_cast<uint64_t>(totalSectors)) continue;
    Partition p;
    p.number = static_cast<int>(i) + 1;
    p.firstSector = static_cast<int64_t>(first);
    p.sectorCount = static_cast<int64_t>(last - first + 1);
    p.type = GuidText(e);
    table.partitions.push_back(p);
  }
  table.scheme = PartitionScheme::Gpt;
  table.sectorBytes = sectorBytes;
  return true;
}

PartitionTable ReadGpt(SectorSource& source, uint32_t reportedSectorBytes) {
  // An image file does not say its logical sector size: the header tells it
  // by where it lies.
  std::vector<uint32_t> sizes = {512, 4096};
  if (reportedSectorBytes) sizes = {reportedSectorBytes};
  for (const uint32_t sectorBytes : sizes) {
    const int64_t total = source.Size() / sectorBytes;
    if (total < 3) continue;
    PartitionTable table;
    if (ReadGptAt(source, sectorBytes, 1, total, table)) return table;
    table = {};
    if (ReadGptAt(source, sectorBytes, total - 1, total, table)) {
      table.fromBackup = true;
      return table;
    }
  }
  return {};
}

// The logical partitions along the chain of extended boot records, numbered
// on from `next`.
void ReadLogicals(SectorSource& source, uint32_t sectorBytes, int64_t totalSectors,
                  const MbrEntry& extended, int& next, PartitionTable& table) {
  const int64_t extendedEnd = std::min(extended.start + extended.count, totalSectors);
  std::set<int64_t> visited;
  std::vector<uint8_t> s;
  int64_t ebr = extended.start;
  for (int n = 0; n < kMaxLogicals; ++n) {
    if (ebr < extended.start || ebr >= extendedEnd || !visited.insert(ebr).second) return;
    if (!ReadSector(source, ebr, sectorBytes, s) || !HasBootSignature(s)) return;
    const MbrEntry data = EntryAt(s, 0), link = EntryAt(s, 1);
    if (data.Used() && !IsExtendedType(data.type) && ebr + data.start < totalSectors) {
      Partition p;
      p.number = next++;
      p.firstSector = ebr + data.start;
      p.sectorCount = data.count;
      p.type = HexType(data.type);
      table.partitions.push_back(p);
    }
    // The link counts from the extended partition's start, not this record's.
    if (!link.Used() || !IsExtendedType(link.type)) return;
    ebr = extended.start + link.start;
  }
}

}  // namespace

PartitionTable ReadPartitionTable(SectorSource& source, uint32_t reportedSectorBytes) {
  const uint32_t sectorBytes = reportedSectorBytes ? reportedSectorBytes : 512;
  const int64_t totalSectors = source.Size() / sectorBytes;
  std::vector<uint8_t> s;
  if (totalSectors < 2 || !ReadSector(source, 0, sectorBytes, s) || !HasBootSignature(s)) return {};
  // A volume's own boot sector carries the same signature; its code where
  // the entries would be is not a table.
  VolumeGeometry unused;
  if (ParseBootSector(s.data(), unused)) return {};
  MbrEntry entries[4];
  bool any = false, protective = false;
  for (int i = 0; i < 4; ++i) {
    entries[i] = EntryAt(s, i);
    if (entries[i].status != 0 && entries[i].status != 0x80) return {};
    if (!entries[i].Used()) continue;
    if (entries[i].start == 0) return {};
    any = true;
    protective |= entries[i].type == kProtectiveType;
  }
  if (!any) return {};
  if (protective) return ReadGpt(source, reportedSectorBytes);

  PartitionTable table;
  table.scheme = PartitionScheme::Mbr;
  table.sectorBytes = sectorBytes;
  for (int i = 0; i < 4; ++i) {
    const MbrEntry& e = entries[i];
    if (!e.Used() || e.start >= totalSectors) continue;
    Partition p;
    p.number = i + 1;
    p.firstSector = e.start;
    p.sectorCount = e.count;
    p.type = HexType(e.type);
    table.partitions.push_back(p);
  }
  int next = 5;
  for (const MbrEntry& e : entries)
    if (e.Used() && IsExtendedType(e.type) && e.start < totalSectors)
      ReadLogicals(source, sectorBytes, totalSectors, e, next, table);
  return table;
}

namespace {

// The partition's bytes on the source, cut at its end.
void PartitionBytes(const SourceDevice& device, const PartitionTable& table, const Partition& p,
                    int64_t& offset, int64_t& length) {
  const int64_t total = device.source->Size() / table.sectorBytes;
  const int64_t count = std::clamp<int64_t>(p.sectorCount, 0, total - p.firstSector);
  offset = p.firstSector * table.sectorBytes;
  length = count * table.sectorBytes;
}

}  // namespace

PartitionTable ReadPartitionTable(SourceDevice& device) {
  if (!device.IsOpen()) return {};
  PartitionTable table =
      ReadPartitionTable(*device.source, device.isDevice ? device.source->ReportedSectorSize() : 0);
  for (Partition& p : table.partitions) {
    int64_t offset = 0, length = 0;
    PartitionBytes(device, table, p, offset, length);
    VolumeGeometry g;
    if (DetectFileSystemAt(device, offset, length, g) == BootSectorVerdict::Recognised)
      p.fileSystem = g.fsType;
  }
  return table;
}

OpenOutcome ChoosePartition(SourceDevice& device, const PartitionTable& table,
                            const Partition* partition) {
  if (!partition) return DetectVolume(device, 0, device.source->Size());
  int64_t offset = 0, length = 0;
  PartitionBytes(device, table, *partition, offset, length);
  return DetectVolume(device, offset, length);
}

}  // namespace snapsalvage
