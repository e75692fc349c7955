#include "source/source_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "source/boot_sector.h"

namespace snapsalvage {

void CloseSource(SourceDevice& device) {
  device.source.reset();
  device.sharedDevices.clear();
  device.displayName.clear();
  device.cache.valid = false;
  device.cache.length = 0;
  device.position = 0;
}

OpenOutcome OpenSourceFrom(SourceDevice& device, std::unique_ptr<SectorSource> source,
                           bool isDevice, const std::string& displayName) {
  CloseSource(device);
  device.source = std::move(source);
  device.isDevice = isDevice;
  device.sharedDevices = device.source->SharedDevices();
  OpenOutcome outcome;
  outcome.recognised = DetectFileSystem(device);
  if (!outcome.recognised) {
    VolumeGeometry& g = device.detected;
    g.fsType = FsType::Other;
    const uint32_t reported = device.source->ReportedSectorSize();
    // A device reports its logical sector size; sizes the carvers cannot
    // handle fall back to the common 512.
    g.bytesPerSector = (isDevice && reported >= 512 && reported <= 4096) ? reported : 512;
    g.sectorsPerCluster = 1;
    g.clusterPhase = -1;
  }
  device.detected.lastSector = device.source->Size() / device.detected.bytesPerSector - 1;
  device.active = device.detected;
  device.displayName = displayName;
  return outcome;
}

OpenOutcome OpenSourcePath(SourceDevice& device, const std::string& path, bool isDevice,
                           const std::string& displayName) {
  CloseSource(device);
  OpenError error = OpenError::None;
  std::unique_ptr<SectorSource> source = OpenFileSource(path, error);
  if (!source) {
    OpenOutcome failed;
    if (error == OpenError::NoLength && isDevice)
      failed.failureSlot = 63;
    else
      failed.failureSlot = isDevice ? 16 : 48;
    return failed;
  }
  return OpenSourceFrom(device, std::move(source), isDevice, displayName);
}

int64_t SeekSource(SourceDevice& device, int64_t offset, int origin) {
  if (!device.IsOpen()) return -1;
  const int64_t base = origin == 2 ? device.source->Size() : 0;
  const int64_t target = base + offset;
  if (target < 0) return -1;
  device.position = target;
  return target;
}

bool ReadDirect(SourceDevice& device, void* destination, int32_t count) {
  if (!device.IsOpen() || count < 0) return false;
  const int64_t got = device.source->ReadAt(destination, count, device.position);
  if (got > 0) device.position += got;
  return got == count;
}

int32_t ReadSourceCached(SourceDevice& device, void* destination, int32_t count, int64_t offset,
                         int64_t rangeLastSector) {
  if (!device.IsOpen() || count < 0) return count < 0 ? 0 : count;
  ReadCache& cache = device.cache;
  auto* out = static_cast<uint8_t*>(destination);
  const int64_t limit = (rangeLastSector + 1) * static_cast<int64_t>(device.active.bytesPerSector);
  for (;;) {
    // Serve what the window holds, but never past the range end: a window
    // filled under an earlier, longer range must not leak beyond this one.
    const int64_t windowEnd = std::min<int64_t>(cache.start + cache.length, limit);
    if (cache.valid && offset >= cache.start && offset < windowEnd) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(count, windowEnd - offset));
      std::memcpy(out, cache.bytes.data() + (offset - cache.start), static_cast<size_t>(k));
      out += k;
      offset += k;
      count -= k;
    }
    if (count == 0) return 0;
    if (offset >= limit) return count;
    int64_t start = offset;
    if (limit - kReadAheadBytes < offset) start = limit - kReadAheadBytes;
    if (start < 0) start = 0;
    const int64_t got = device.source->ReadAt(cache.bytes.data(), kReadAheadBytes, start);
    // A refill that failed or does not reach the requested offset cannot serve
    // it. It may have overwritten part of the window, so the window is dropped:
    // no stale bytes stand in for unread ones.
    if (got <= offset - start) {
      cache.valid = false;
      cache.length = 0;
      // One damaged sector must not cost its 127 neighbours: read just the
      // requested sectors, uncached.
      const int64_t direct =
          device.source->ReadAt(out, std::min<int64_t>(count, limit - offset), offset);
      return direct > 0 ? count - static_cast<int32_t>(direct) : count;
    }
    cache.start = start;
    cache.length = static_cast<int32_t>(got);
    cache.valid = true;
  }
}

bool IsOnSourceStorage(const SourceDevice& device, const std::string& folder) {
  if (device.sharedDevices.empty()) return false;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return false;
  return std::find(device.sharedDevices.begin(), device.sharedDevices.end(), st.st_dev) !=
         device.sharedDevices.end();
}

}  // namespace snapsalvage
