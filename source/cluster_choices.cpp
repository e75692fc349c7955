/*
 * Keeps the reason, file-system and cluster-size items in step with the device's active geometry.
 * ChoicesAfterOpen seeds the items from the geometry found on opening. ChooseReason and
 * ChooseFileSystem rewrite the active geometry and then call ApplyFsDefaults, which resets the
 * cluster phase to -1 and picks a default sectors-per-cluster, by volume size for FAT, FAT32 and
 * exFAT. ChooseClusterSize sets sectors per cluster directly from the chosen item.
 */
#include "source/cluster_choices.h"

#include "source/source_device.h"

namespace snapsalvage {

namespace {

constexpr ClusterTableRow kFatRows[] = {
    {65535, 512},    {131071, 1024},   {262143, 2048},   {524287, 4096},
    {1048575, 8192}, {2097151, 16384}, {4194303, 32768},
};
constexpr ClusterTableRow kFat32Rows[] = {
    {131071, 512},    {262143, 1024},   {524287, 2048},
    {16777215, 4096}, {33554431, 8192}, {67108863, 16384},
};
constexpr ClusterTableRow kExFatRows[] = {
    {524287, 4096},
    {67108863, 32768},
    {549755813887, 131072},
};

}  // namespace

// Each table's thresholds ascend, so ApplyFsDefaults can take the first row whose threshold
// exceeds the volume size.
const ClusterTableRow* DefaultClusterTable(FsType fs, int& rows) {
  switch (fs) {
    case FsType::Fat:
      rows = std::size(kFatRows);
      return kFatRows;
    case FsType::Fat32:
      rows = std::size(kFat32Rows);
      return kFat32Rows;
    case FsType::ExFat:
      rows = std::size(kExFatRows);
      return kExFatRows;
    default:
      rows = 0;
      return nullptr;
  }
}

int ClusterSizeItemFor(uint32_t sectorsPerCluster, uint32_t bytesPerSector) {
  // This is the cluster size in 512-byte units: 8 sectors of 512 bytes gives 8, which is item 3.
  // Any size with no matching item returns 0, the same as the 0.5K item.
  const uint64_t q = static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector / 512;
  for (int item = 1; item < kClusterSizeItems; ++item)
    if (q == (1ull << item)) return item;
  return 0;
}

void ChoicesAfterOpen(const SourceDevice& device, bool recognised, ClusterChoices& choices) {
  if (recognised) {
    choices.reasonItem = kReasonDeleted;
    choices.listsEnabled = false;
  } else {
    choices.reasonItem = kReasonRepartitioned;  // the lists keep their enabled state
  }
  const int fs = static_cast<int>(device.active.fsType);
  // Codes 0 to 3 keep their own item, and any higher code maps to item 4.
  choices.fsItem = fs <= 3 ? fs : 4;
  choices.clusterItem =
      ClusterSizeItemFor(device.active.sectorsPerCluster, device.active.bytesPerSector);
}

void ApplyFsDefaults(SourceDevice& device, ClusterChoices& choices) {
  VolumeGeometry& active = device.active;
  active.clusterPhase = -1;
  const FsType fs = static_cast<FsType>(choices.fsItem);
  if (fs == FsType::Ntfs) {
    active.sectorsPerCluster = 8;
  } else if (fs == FsType::Other) {
    active.sectorsPerCluster = 1;
  } else {
    // If no row exceeds the volume size, or sectors are smaller than 512 bytes, sectorsPerCluster
    // keeps its current value.
    int rows = 0;
    const ClusterTableRow* table = DefaultClusterTable(fs, rows);
    // With 4096-byte sectors the scale is 8, so a threshold of 65535 is compared as 8191 native
    // sectors.
    const int64_t scale = active.bytesPerSector / 512;
    // The volume's size, not its end: on a partition of a whole disk the
    // last sector counts from the disk's start.
    for (int i = 0; i < rows && scale > 0; ++i) {
      if (table[i].thresholdSectors / scale > active.lastSector - active.firstSector) {
        active.sectorsPerCluster =
            static_cast<uint32_t>(table[i].clusterBytes) / active.bytesPerSector;
        break;
      }
    }
  }
  choices.clusterItem = ClusterSizeItemFor(active.sectorsPerCluster, active.bytesPerSector);
}

void ChooseFileSystem(SourceDevice& device, ClusterChoices& choices, int item) {
  if (item < 0 || item > 4) return;
  choices.fsItem = item;
  ApplyFsDefaults(device, choices);
}

UiSlot ChooseReason(SourceDevice& device, ClusterChoices& choices, int item) {
  UiSlot refusedSlot = UiSlot::None;
  // Deleted copies the detected geometry into the active one, which gives nothing usable when no
  // file system was recognised.
  if (item == kReasonDeleted && device.detected.fsType == FsType::Other) {
    refusedSlot = UiSlot::FileSystemUnknownForReason;
    item = kReasonFormatted;
  }
  choices.reasonItem = item;
  if (item == kReasonDeleted) {
    device.active = device.detected;
    choices.listsEnabled = false;
  } else {
    choices.listsEnabled = true;
  }
  const int fs = static_cast<int>(device.active.fsType);
  choices.fsItem = fs <= 3 ? fs : 4;
  ApplyFsDefaults(device, choices);
  return refusedSlot;
}

void ChooseClusterSize(SourceDevice& device, ClusterChoices& choices, int item, bool byUser) {
  if (item < 0 || item >= kClusterSizeItems) return;
  choices.clusterItem = item;
  if (byUser) device.active.clusterPhase = -1;
  // The item's byte size divided by the sector size: item 3 with 512-byte sectors gives 8, but
  // item 0 with 4096-byte sectors gives 0.
  device.active.sectorsPerCluster = (512u << item) / device.active.bytesPerSector;
}

}  // namespace snapsalvage
