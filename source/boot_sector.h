#pragma once

#include <cstdint>

#include "source/volume_geometry.h"

namespace snapsalvage {

struct SourceDevice;

// Reads the geometry from a FAT12/16, FAT32, NTFS or exFAT boot sector (512
// bytes). Writes fsType, bytesPerSector, sectorsPerCluster and clusterPhase
// and returns true only for a recognised and plausible boot sector.
bool ParseBootSector(const uint8_t* sector, VolumeGeometry& detected);

// Reads sector 0 of the open source and parses it into device.detected.
bool DetectFileSystem(SourceDevice& device);

}  // namespace snapsalvage
