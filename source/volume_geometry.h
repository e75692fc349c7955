#pragma once

#include <cstdint>

namespace snapsalvage {

enum class FsType : uint8_t { Fat = 0, Fat32 = 1, Ntfs = 2, ExFat = 3, Other = 4 };

// The names the window's list, the command line and the report give the file
// systems, in FsType order.
inline constexpr const char* kFileSystemNames[] = {"FAT", "FAT32", "NTFS", "exFAT", "OTHER"};

inline const char* FileSystemName(FsType fs) {
  const int i = static_cast<int>(fs);
  return kFileSystemNames[i <= 4 ? i : 4];
}

// A plain record, always copied whole.
struct VolumeGeometry {
  uint32_t bytesPerSector = 512;
  int64_t firstSector = 0;         // > 0 on a partition chosen; sectors count from the disk start
  int64_t lastSector = -1;         // total sectors - 1
  uint32_t sectorsPerCluster = 1;  // 0 or 1: every sector may start a file
  int32_t clusterPhase = -1;       // cluster starts n: n mod spc == phase; -1 undetermined
  FsType fsType = FsType::Other;
};

}  // namespace snapsalvage
