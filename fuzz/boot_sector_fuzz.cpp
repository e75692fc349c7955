// Boot-sector detection and the geometry choices that follow it, on any
// first sector: whatever it claims, the geometry stays usable.
#include <cstdlib>
#include <cstring>

#include "source/boot_sector.h"
#include "source/cluster_choices.h"
#include "source/source_device.h"

using namespace snapsalvage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  image.resize(std::max<size_t>(image.size(), 4096));
  SourceDevice device;
  const OpenOutcome outcome = OpenSourceFrom(device, std::make_unique<MemorySource>(image), false, "fuzz");
  const VolumeGeometry& g = device.active;
  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096) std::abort();
  if (g.clusterPhase >= 0 && g.sectorsPerCluster > 0 && uint32_t(g.clusterPhase) >= g.sectorsPerCluster)
    std::abort();
  ClusterChoices choices;
  ChoicesAfterOpen(device, outcome.recognised, choices);
  for (int item = 0; item < 3; ++item) ChooseReason(device, choices, item);
  for (int item = 0; item < 5; ++item) ChooseFileSystem(device, choices, item);
  for (int item = 0; item < kClusterSizeItems; ++item) ChooseClusterSize(device, choices, item, true);
  return 0;
}
