// Boot-sector detection and the geometry choices that follow it, on any
// start of a volume: whatever it claims, the geometry stays usable.
//
// The detection reads past sector 0 (the start of the first FAT) and
// checks the geometry against the source's size, and a real volume's data
// area lies far beyond any input worth mutating. So the input's last four
// bytes state the volume's size in 512-byte units (little-endian); the
// source is the rest of the input followed by zeros up to that size, or up
// to 4 KiB at least. Nothing is allocated for the zeros.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "source/boot_sector.h"
#include "source/byte_order.h"
#include "source/cluster_choices.h"
#include "source/sector_source.h"
#include "source/source_device.h"

using namespace snapsalvage;

namespace {

class ZeroTailSource : public SectorSource {
 public:
  ZeroTailSource(const uint8_t* data, size_t size, int64_t volumeBytes)
      : bytes_(data, data + size),
        size_(std::max<int64_t>(volumeBytes, static_cast<int64_t>(size))) {}
  int64_t Size() const override { return size_; }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    if (offset < 0 || count < 0) return -1;
    if (offset >= size_) return 0;
    const int64_t n = std::min(count, size_ - offset);
    auto* out = static_cast<uint8_t*>(destination);
    std::memset(out, 0, static_cast<size_t>(n));
    const int64_t held = static_cast<int64_t>(bytes_.size());
    if (offset < held)
      std::memcpy(out, bytes_.data() + offset, static_cast<size_t>(std::min(n, held - offset)));
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  int64_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t volumeBytes = 4096;
  if (size >= 4) {
    size -= 4;
    volumeBytes = std::max<int64_t>(volumeBytes, int64_t{Le32(data + size)} * 512);
  }
  SourceDevice device;
  const OpenOutcome outcome = OpenSourceFrom(
      device, std::make_unique<ZeroTailSource>(data, size, volumeBytes), false, "fuzz");
  const VolumeGeometry& g = device.active;
  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096) std::abort();
  if (g.clusterPhase >= 0 && g.sectorsPerCluster > 0 &&
      uint32_t(g.clusterPhase) >= g.sectorsPerCluster)
    std::abort();
  ClusterChoices choices;
  ChoicesAfterOpen(device, outcome.recognised, choices);
  for (int item = 0; item < 3; ++item) ChooseReason(device, choices, item);
  for (int item = 0; item < 5; ++item) ChooseFileSystem(device, choices, item);
  for (int item = 0; item < kClusterSizeItems; ++item)
    ChooseClusterSize(device, choices, item, true);
  return 0;
}
