#pragma once

#include <cstdint>

#include "source/volume_geometry.h"
#include "texts/ui_slot.h"

namespace snapsalvage {

struct SourceDevice;

// The three choices through which the user overrides the detected geometry:
// the reason the data was lost, the previous file system and the cluster
// size. Both front ends drive the geometry through these functions; the
// window mirrors the items into its drop-down lists.
enum ReasonItem { kReasonDeleted = 0, kReasonFormatted = 1, kReasonRepartitioned = 2 };
inline constexpr int kClusterSizeItems = 9;  // item i: 512 << i bytes
// The items' names, as the window lists them and the command line takes them.
inline constexpr const char* kClusterSizeNames[kClusterSizeItems] = {
    "0.5K", "1K", "2K", "4K", "8K", "16K", "32K", "64K", "128K"};

struct ClusterChoices {
  int reasonItem = kReasonDeleted;
  int fsItem = 4;             // index equals the FsType code
  int clusterItem = -1;       // -1: none selected
  bool listsEnabled = false;  // file system and cluster size may be changed
};

struct ClusterTableRow {
  int64_t thresholdSectors;  // in 512-byte sectors
  int32_t clusterBytes;
};

// Default cluster sizes by volume size; an empty table for NTFS and OTHER.
const ClusterTableRow* DefaultClusterTable(FsType fs, int& rows);

// The cluster-size item for s sectors per cluster of the active geometry.
int ClusterSizeItemFor(uint32_t sectorsPerCluster, uint32_t bytesPerSector);

// Sets the choices that opening a source implies.
void ChoicesAfterOpen(const SourceDevice& device, bool recognised, ClusterChoices& choices);

// A reason chosen. Returns UiSlot::FileSystemUnknownForReason when "Deleted"
// was refused for a volume whose file system was not recognised (the reason
// then becomes "Formatted"), else UiSlot::None.
UiSlot ChooseReason(SourceDevice& device, ClusterChoices& choices, int item);

// A previous file system chosen: its default cluster size for the volume.
void ChooseFileSystem(SourceDevice& device, ClusterChoices& choices, int item);
void ApplyFsDefaults(SourceDevice& device, ClusterChoices& choices);

// A cluster size chosen; by the user it also forgets the cluster phase. The
// scan runs this itself (byUser false) so the selected size always rules.
void ChooseClusterSize(SourceDevice& device, ClusterChoices& choices, int item, bool byUser);

}  // namespace snapsalvage
