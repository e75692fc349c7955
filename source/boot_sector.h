#pragma once

#include <cstdint>

#include "source/volume_geometry.h"

namespace snapsalvage {

struct SourceDevice;

// Reads the geometry from a FAT12/16, FAT32, NTFS or exFAT boot sector (512
// bytes). Writes fsType, bytesPerSector, sectorsPerCluster and clusterPhase
// and returns true only for a recognised and plausible boot sector.
bool ParseBootSector(const uint8_t* sector, VolumeGeometry& detected);

// What sector 0 of a source says of its geometry.
enum class BootSectorVerdict {
  Recognised,
  NotRecognised,
  // A file system is named, but its geometry cannot describe the volume (a
  // damaged field): it would steer the scan wrong, so it is not used.
  DoesNotFit,
};

// Whether a parsed boot sector's geometry can describe a volume of
// `volumeBytes`: its data area starts inside it, a cluster fits in it, its
// FAT does not address many more clusters than it holds. `fatStart` is the
// first sector of the first FAT (FAT file systems only; null when unread).
bool BootSectorFitsVolume(const uint8_t* sector, const VolumeGeometry& parsed, int64_t volumeBytes,
                          const uint8_t* fatStart);

// Reads the first sector of the volume `offset` bytes into the open source
// (0, or a partition's start), of `volumeBytes`, and, when it is recognised
// and fits, parses it into `parsed`, its cluster phase relative to the
// volume's own first sector.
BootSectorVerdict DetectFileSystemAt(SourceDevice& device, int64_t offset, int64_t volumeBytes,
                                     VolumeGeometry& parsed);

}  // namespace snapsalvage
