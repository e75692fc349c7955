#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "source/sector_source.h"
#include "source/source_device.h"
#include "source/volume_geometry.h"

namespace snapsalvage {

enum class PartitionScheme { None, Mbr, Gpt };

struct Partition {
  int number = 0;           // as Linux numbers them: MBR 1-4 primary, 5+ logical; GPT entry + 1
  int64_t firstSector = 0;  // in the table's sectors
  int64_t sectorCount = 0;
  std::string type;                   // MBR: two hex digits; GPT: the type GUID
  FsType fileSystem = FsType::Other;  // what its first sector says
};

struct PartitionTable {
  PartitionScheme scheme = PartitionScheme::None;
  uint32_t sectorBytes = 512;  // the logical sector size the table counts in
  bool fromBackup = false;     // GPT: the primary header was damaged
  std::vector<Partition> partitions;

  const Partition* Find(int number) const;
};

// Reads the MBR (with its extended partitions) or the GPT a protective MBR
// points to (its backup when the primary is damaged). Anything implausible
// gives no table: the source is then one volume, as without a table. Only
// the entries; the file systems stay Other. Partitions that start past the
// source's end are left out. `reportedSectorBytes` is a device's logical
// sector size, 0 for an image file.
PartitionTable ReadPartitionTable(SectorSource& source, uint32_t reportedSectorBytes);

// The table of the open source, each partition's file system detected at its
// first sector.
PartitionTable ReadPartitionTable(SourceDevice& device);

// Makes the partition (or the whole source, for null) the volume everything
// after reads: its boot sector's geometry, its sector range, both counted from
// the source's start. Whatever part of it lies past the source's end is left
// out.
OpenOutcome ChoosePartition(SourceDevice& device, const PartitionTable& table,
                            const Partition* partition);

}  // namespace snapsalvage
