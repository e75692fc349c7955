#include "source/boot_sector.h"

#include <cstring>

#include "source/byte_order.h"
#include "source/source_device.h"

namespace snapsalvage {

namespace {

bool LabelIs(const uint8_t* p, const char (&label)[9]) {
  return std::memcmp(p, label, 8) == 0;
}

// The scan, the classifier and the carvers read whole sectors of at least 512
// bytes into 4 KiB buffers; any other size in a boot sector is garbage.
bool PlausibleSectorSize(uint32_t bytes) {
  return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

}  // namespace

bool ParseBootSector(const uint8_t* s, VolumeGeometry& detected) {
  const bool fat16 = LabelIs(s + 0x36, "FAT12   ") || LabelIs(s + 0x36, "FAT16   ");
  const bool fat32 = !fat16 && LabelIs(s + 0x52, "FAT32   ");
  if (fat16 || fat32) {
    const uint32_t bytesPerSector = Le16(s + 0x0B);
    const uint32_t sectorsPerCluster = s[0x0D];
    if (!PlausibleSectorSize(bytesPerSector) || sectorsPerCluster == 0) return false;
    const uint32_t sectorsPerFat = fat16 ? Le16(s + 0x16) : Le32(s + 0x24);
    // 32-bit arithmetic, as the file system itself computes it.
    const uint32_t firstDataSector =
        Le16(s + 0x0E) + s[0x10] * sectorsPerFat + (Le16(s + 0x11) * 32u) / bytesPerSector;
    detected.fsType = fat16 ? FsType::Fat : FsType::Fat32;
    detected.bytesPerSector = bytesPerSector;
    detected.sectorsPerCluster = sectorsPerCluster;
    detected.clusterPhase = static_cast<int32_t>(firstDataSector % sectorsPerCluster);
    return true;
  }
  if (LabelIs(s + 0x03, "NTFS    ")) {
    const uint32_t bytesPerSector = Le16(s + 0x0B);
    if (!PlausibleSectorSize(bytesPerSector) || s[0x0D] == 0) return false;
    detected.fsType = FsType::Ntfs;
    detected.bytesPerSector = bytesPerSector;
    detected.sectorsPerCluster = s[0x0D];
    detected.clusterPhase = 0;
    return true;
  }
  if (LabelIs(s + 0x03, "EXFAT   ")) {
    const uint32_t sectorShift = s[0x6C], clusterShift = s[0x6D];
    if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25) return false;
    const uint32_t sectorsPerCluster = 1u << clusterShift;
    detected.fsType = FsType::ExFat;
    detected.bytesPerSector = 1u << sectorShift;
    detected.sectorsPerCluster = sectorsPerCluster;
    detected.clusterPhase = static_cast<int32_t>(Le32(s + 0x58) % sectorsPerCluster);
    return true;
  }
  return false;
}

namespace {

// The first sector of the first FAT holds the media descriptor in its first
// byte and ones after it; a boot sector whose reserved count points
// elsewhere does not describe this volume.
bool LooksLikeFatStart(const uint8_t* fat) {
  return (fat[0] == 0xF0 || fat[0] >= 0xF8) && fat[1] == 0xFF && fat[2] == 0xFF;
}

bool FatFits(const uint8_t* s, const VolumeGeometry& g, int64_t sourceSectors,
             const uint8_t* fatStart) {
  const bool fat32 = g.fsType == FsType::Fat32;
  const int64_t bps = g.bytesPerSector, spc = g.sectorsPerCluster;
  const int64_t total = Le16(s + 0x13) != 0 ? Le16(s + 0x13) : Le32(s + 0x20);
  const int64_t reserved = Le16(s + 0x0E), fats = s[0x10];
  const int64_t fatSize = fat32 ? Le32(s + 0x24) : Le16(s + 0x16);
  const int64_t rootSectors = (Le16(s + 0x11) * 32 + bps - 1) / bps;
  if (total == 0 || reserved == 0 || fats == 0 || fatSize == 0) return false;
  // 64 bits: a damaged FAT size must not wrap into a plausible data start.
  const int64_t dataStart = reserved + fats * fatSize + rootSectors;
  if (dataStart >= total || dataStart >= sourceSectors || spc > total - dataStart) return false;
  const int64_t clusters = (total - dataStart) / spc;
  const int64_t entryBits = fat32 ? 32 : LabelIs(s + 0x36, "FAT12   ") ? 12 : 16;
  const int64_t entries = fatSize * bps * 8 / entryBits - 2;
  // Formatters size the FAT to the clusters, rounding up a little (FAT12 by
  // a third); twice as many entries means the cluster size is wrong.
  if (entries > 2 * clusters + bps * 8 / entryBits) return false;
  return fatStart == nullptr || LooksLikeFatStart(fatStart);
}

}  // namespace

bool BootSectorFitsVolume(const uint8_t* s, const VolumeGeometry& g, int64_t volumeBytes,
                          const uint8_t* fatStart) {
  const int64_t sourceSectors = volumeBytes / g.bytesPerSector;
  const int64_t spc = g.sectorsPerCluster;
  switch (g.fsType) {
    case FsType::Fat:
    case FsType::Fat32:
      return FatFits(s, g, sourceSectors, fatStart);
    case FsType::Ntfs: {
      const uint64_t total = Le64(s + 0x28), mft = Le64(s + 0x30);
      // The $MFT lies inside the volume, and on what the source holds.
      if (total == 0 || static_cast<uint64_t>(spc) > total) return false;
      // Divided, not multiplied: a damaged field must not overflow.
      if (mft > total / static_cast<uint64_t>(spc)) return false;
      return sourceSectors > 0 &&
             mft < static_cast<uint64_t>(sourceSectors - 1) / static_cast<uint64_t>(spc) + 1;
    }
    case FsType::ExFat: {
      const uint64_t length = Le64(s + 0x48), heap = Le32(s + 0x58), clusters = Le32(s + 0x5C);
      if (heap >= length || static_cast<int64_t>(heap) >= sourceSectors) return false;
      return clusters <= (length - heap) / static_cast<uint64_t>(spc) && clusters > 0;
    }
    case FsType::Other:
      break;
  }
  return false;
}

BootSectorVerdict DetectFileSystemAt(SourceDevice& device, int64_t offset, int64_t volumeBytes,
                                     VolumeGeometry& parsed) {
  uint8_t sector[512];
  if (SeekSource(device, offset, 0) != offset || !ReadDirect(device, sector, sizeof sector))
    return BootSectorVerdict::NotRecognised;
  if (!ParseBootSector(sector, parsed)) return BootSectorVerdict::NotRecognised;
  const uint8_t* fatStart = nullptr;
  uint8_t fat[3];
  if (parsed.fsType == FsType::Fat || parsed.fsType == FsType::Fat32) {
    const int64_t at = offset + int64_t{Le16(sector + 0x0E)} * parsed.bytesPerSector;
    // An unreadable FAT says nothing against the boot sector.
    if (SeekSource(device, at, 0) == at && ReadDirect(device, fat, sizeof fat)) fatStart = fat;
  }
  if (!BootSectorFitsVolume(sector, parsed, volumeBytes, fatStart))
    return BootSectorVerdict::DoesNotFit;
  return BootSectorVerdict::Recognised;
}

}  // namespace snapsalvage
