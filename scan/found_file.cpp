/*
 * Maps file byte ranges onto device byte extents and back. ExtentsOf lays a length over a
 * SectorList's stretches of consecutive sectors. ExtentsWithin narrows extents to a sub-range.
 * SectorsUnder lists the sectors beneath extents. CutAtCluster shortens a place to end on a
 * cluster boundary that is measured from the file's first sector.
 */
#include "scan/found_file.h"

#include <algorithm>

#include "scan/sector_run.h"

namespace snapsalvage {

std::vector<Extent> ExtentsOf(const SectorList& sectors, int64_t sectorBytes, int64_t length,
                              int64_t skip) {
  std::vector<Extent> extents;
  if (skip < 0 || sectorBytes <= 0) return extents;
  // Splits skip into whole sectors and a byte offset into the first sector used. Only that first
  // piece starts mid-sector, so both are reset after it.
  int64_t within = skip % sectorBytes;
  int64_t skipSectors = skip / sectorBytes;
  int64_t done = 0;
  for (const SectorList::Stretch& stretch : sectors.Stretches()) {
    if (skipSectors >= stretch.count) {
      skipSectors -= stretch.count;
      continue;
    }
    // A stretch holds consecutive sectors: what it gives is one piece,
    // joined to the last one when the stretches meet.
    const int64_t at = (stretch.first + skipSectors) * sectorBytes + within;
    // For example, a stretch at sector 10 of 4 sectors of 512 bytes with skip 600 gives
    // skipSectors 1 and within 88. The piece then starts at 5720 and is at most 1448 bytes.
    const int64_t piece =
        std::min((stretch.count - skipSectors) * sectorBytes - within, length - done);
    // A length of zero or less yields no extents.
    if (piece <= 0) break;
    if (!extents.empty() && extents.back().offset + extents.back().length == at)
      extents.back().length += piece;
    else
      extents.push_back({at, piece});
    done += piece;
    skipSectors = 0;
    within = 0;
    if (done >= length) break;
  }
  return extents;
}

std::vector<Extent> ExtentsWithin(std::span<const Extent> extents, int64_t skip, int64_t length) {
  std::vector<Extent> within;
  if (skip < 0) return within;
  for (const Extent& extent : extents) {
    if (length <= 0) break;
    // Whole extents before skip are dropped. Adjacent input extents are assumed merged already, so
    // pieces are not joined here.
    if (skip >= extent.length) {
      skip -= extent.length;
      continue;
    }
    const int64_t piece = std::min(extent.length - skip, length);
    within.push_back({extent.offset + skip, piece});
    length -= piece;
    skip = 0;
  }
  return within;
}

SectorList SectorsUnder(const std::vector<Extent>& extents, int64_t sectorBytes) {
  SectorList sectors;
  for (const Extent& extent : extents)
    for (int64_t s = extent.offset / sectorBytes; s * sectorBytes < extent.offset + extent.length;
         ++s)
      sectors.push_back(s);
  return sectors;
}

FilePlace CutAtCluster(const FilePlace& place, int64_t at, int64_t sectorBytes,
                       int64_t sectorsPerCluster) {
  if (at >= place.length || place.extents.empty()) return place;
  const int64_t cluster = sectorBytes * std::max<int64_t>(sectorsPerCluster, 1);
  // Clusters are laid from the sector holding the file's first byte.
  const int64_t grid = place.extents.front().offset / sectorBytes * sectorBytes;
  int64_t cut = 0;
  int64_t done = 0;
  for (const Extent& extent : place.extents) {
    if (at < done + extent.length) {
      const int64_t device = extent.offset + (at - done);
      // The double modulo keeps the remainder non-negative for a piece that lies before the grid.
      // With cluster 4096 and grid 8192, device 4196 gives 100, so the cut lands at 4096.
      int64_t clusterStart = device - ((device - grid) % cluster + cluster) % cluster;
      // A piece that began inside the cluster is cut where it began.
      clusterStart = std::max(clusterStart, extent.offset);
      // Turns the device position back into a file offset.
      cut = done + (clusterStart - extent.offset);
      break;
    }
    done += extent.length;
  }
  cut = std::max<int64_t>(cut, 0);
  return {.startOffset = place.startOffset,
          .extents = ExtentsWithin(place.extents, 0, cut),
          .length = cut};
}

FilePlace PlaceOf(SectorRun& run, int64_t length) {
  return {.startOffset = run.StartOffset(),
          .extents = ExtentsOf(run.Sectors(), run.Context().bytesPerSector, length),
          .length = length};
}

}  // namespace snapsalvage
