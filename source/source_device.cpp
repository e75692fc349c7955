#include "source/source_device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "source/boot_sector.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

void CloseSource(SourceDevice& device) {
  device.source.reset();
  device.trouble = {};
  device.retries->Clear();
  device.storage = {};
  device.displayName.clear();
  device.cache.valid = false;
  device.cache.length = 0;
  device.position = 0;
}

OpenOutcome OpenSourceFrom(SourceDevice& device, std::unique_ptr<SectorSource> source,
                           bool isDevice, const std::string& displayName) {
  CloseSource(device);
  device.source = std::make_unique<RetryingSource>(std::move(source), device.retries);
  device.isDevice = isDevice;
  device.storage = device.source->Storage();
  OpenOutcome outcome = DetectVolume(device, 0, device.source->Size());
  if (device.detected.lastSector < 0) {
    // Not one whole sector: nothing to scan, view or copy.
    CloseSource(device);
    outcome = {};
    outcome.failureSlot = isDevice ? UiSlot::DriveOpenFailed : UiSlot::ImageOpenFailed;
    outcome.reason = StatusMessage(StatusText::SourceEmpty);
    return outcome;
  }
  device.displayName = displayName;
  return outcome;
}

OpenOutcome DetectVolume(SourceDevice& device, int64_t offset, int64_t volumeBytes) {
  OpenOutcome outcome;
  VolumeGeometry g = device.detected;
  const BootSectorVerdict verdict = DetectFileSystemAt(device, offset, volumeBytes, g);
  // A volume must start on one of its own sectors for the sector numbers to
  // count from the disk start.
  outcome.recognised = verdict == BootSectorVerdict::Recognised && offset % g.bytesPerSector == 0;
  outcome.bootSectorDoesNotFit = verdict == BootSectorVerdict::DoesNotFit;
  if (!outcome.recognised) {
    g.fsType = FsType::Other;
    const uint32_t reported = device.source->ReportedSectorSize();
    // A device reports its logical sector size; sizes the carvers cannot
    // handle fall back to the common 512.
    g.bytesPerSector = (device.isDevice && reported >= 512 && reported <= 4096) ? reported : 512;
    g.sectorsPerCluster = 1;
    g.clusterPhase = -1;
  }
  g.firstSector = offset / g.bytesPerSector;
  g.lastSector = (offset + volumeBytes) / g.bytesPerSector - 1;
  // The scan reckons cluster starts from the disk start.
  if (g.clusterPhase >= 0 && g.sectorsPerCluster > 1)
    g.clusterPhase = static_cast<int32_t>((g.firstSector + g.clusterPhase) % g.sectorsPerCluster);
  device.detected = g;
  device.active = g;
  return outcome;
}

std::string OpenOutcome::Message() const {
  std::string text = UiText(failureSlot);
  if (!reason.empty()) text += (text.empty() ? "" : " ") + reason;
  return text;
}

OpenOutcome OpenSourcePath(SourceDevice& device, const std::string& path, bool isDevice,
                           const std::string& displayName) {
  CloseSource(device);
  OpenError error = OpenError::None;
  std::unique_ptr<SectorSource> source = OpenFileSource(path, error);
  if (!source) {
    const int why = errno;
    OpenOutcome failed;
    if (error == OpenError::NoLength && isDevice)
      failed.failureSlot = UiSlot::ParametersFailed;
    else
      failed.failureSlot = isDevice ? UiSlot::DriveOpenFailed : UiSlot::ImageOpenFailed;
    if (error == OpenError::NotFileOrDevice)
      failed.reason = StatusMessage(StatusText::NotFileOrDevice);
    // A user who may not read the drive is told how to get the right.
    if (error == OpenError::AccessDenied && isDevice)
      failed.reason = StatusMessage(StatusText::DriveAccessDenied);
    else if (error == OpenError::CannotOpen || error == OpenError::AccessDenied)
      failed.reason = std::strerror(why);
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

namespace {

// Reads one sector on its own into probe (4 KiB): the bytes read, short at
// the end of the source, or -1 when the sector is damaged.
int64_t ProbeSector(SourceDevice& device, int64_t sector, uint8_t* probe) {
  const int64_t s = device.active.bytesPerSector;
  return device.source->ReadAt(probe, s, sector * s);
}

// Whether a whole sector is still there: a damaged sector is not the end of
// the source.
bool SectorPresent(SourceDevice& device, int64_t sector, uint8_t* probe) {
  const int64_t got = ProbeSector(device, sector, probe);
  return got < 0 || got == device.active.bytesPerSector;
}

// The source ends before `missing`: the first sector it no longer holds,
// found by halving, since everything after the end is gone too.
int64_t FirstMissingSector(SourceDevice& device, int64_t missing, uint8_t* probe) {
  int64_t present = -1;  // present < missing
  while (missing - present > 1) {
    const int64_t middle = present + (missing - present) / 2;
    (SectorPresent(device, middle, probe) ? present : missing) = middle;
  }
  return missing;
}

// A read of [offset, offset + count) came up short: finds which of its
// sectors fail on their own and whether the source now ends before them.
void NoteShortRead(SourceDevice& device, int64_t offset, int64_t count) {
  const int64_t s = device.active.bytesPerSector;
  std::array<uint8_t, 4096> probe{};
  ReadTrouble& trouble = device.trouble;
  for (int64_t sector = offset / s; sector * s < offset + count; ++sector) {
    if (trouble.endedAt >= 0 && sector >= trouble.endedAt) return;
    if (trouble.unreadable.count(sector)) continue;
    const int64_t got = ProbeSector(device, sector, probe.data());
    if (got == s) continue;
    // The length at opening is what the scan was promised; a source may
    // report its new, shorter length by now.
    if (got >= 0 && sector <= device.detected.lastSector) {
      trouble.endedAt = FirstMissingSector(device, sector, probe.data());
      return;
    }
    if (got < 0) {
      if (trouble.unreadable.size() < ReadTrouble::kMaxListed)
        trouble.unreadable.insert(sector);
      else
        ++trouble.unlisted;
    }
  }
}

}  // namespace

bool ReadDirect(SourceDevice& device, void* destination, int32_t count) {
  if (!device.IsOpen() || count < 0) return false;
  const int64_t at = device.position;
  const int64_t got = device.source->ReadAt(destination, count, at);
  if (got > 0) device.position += got;
  if (got != count) NoteShortRead(device, at, count);
  return got == count;
}

namespace {

int64_t RangeLimit(const SourceDevice& device, int64_t rangeLastSector) {
  return (rangeLastSector + 1) * static_cast<int64_t>(device.active.bytesPerSector);
}

// The window never extends past the range end when the range holds at least
// 64 KiB, and it starts at the requested offset whenever possible. False when
// the refill failed or does not reach the offset; the window is then dropped,
// since a failed read may have overwritten part of it.
bool RefillCache(SourceDevice& device, int64_t offset, int64_t limit) {
  ReadCache& cache = device.cache;
  int64_t start = offset;
  if (limit - kReadAheadBytes < offset) start = limit - kReadAheadBytes;
  if (start < 0) start = 0;
  const int64_t got = device.source->ReadAt(cache.bytes.data(), kReadAheadBytes, start);
  if (got <= offset - start) {
    cache.valid = false;
    cache.length = 0;
    return false;
  }
  cache.start = start;
  cache.length = static_cast<int32_t>(got);
  cache.valid = true;
  return true;
}

// How many bytes from offset the window can serve, never past the range end.
int64_t CachedBytesAt(const SourceDevice& device, int64_t offset, int64_t limit) {
  const ReadCache& cache = device.cache;
  const int64_t windowEnd = std::min<int64_t>(cache.start + cache.length, limit);
  return (cache.valid && offset >= cache.start && offset < windowEnd) ? windowEnd - offset : 0;
}

}  // namespace

int32_t ReadSourceCached(SourceDevice& device, void* destination, int32_t count, int64_t offset,
                         int64_t rangeLastSector) {
  if (count <= 0) return 0;
  if (!device.IsOpen()) return count;
  auto* out = static_cast<uint8_t*>(destination);
  const int64_t limit = RangeLimit(device, rangeLastSector);
  for (;;) {
    // A window filled under an earlier, longer range must not leak beyond this one.
    if (const int64_t cached = CachedBytesAt(device, offset, limit)) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(count, cached));
      std::memcpy(out, device.cache.bytes.data() + (offset - device.cache.start),
                  static_cast<size_t>(k));
      out += k;
      offset += k;
      count -= k;
    }
    if (count == 0) return 0;
    if (offset >= limit) return count;
    if (!RefillCache(device, offset, limit)) {
      // One damaged sector must not cost its 127 neighbours: read just the
      // requested sectors, uncached.
      const int64_t wanted = std::min<int64_t>(count, limit - offset);
      const int64_t direct = device.source->ReadAt(out, wanted, offset);
      if (direct != wanted) NoteShortRead(device, offset, wanted);
      return direct > 0 ? count - static_cast<int32_t>(direct) : count;
    }
  }
}

const uint8_t* PeekSourceCached(SourceDevice& device, int32_t count, int64_t offset,
                                int64_t rangeLastSector) {
  if (!device.IsOpen() || count <= 0 || count > kReadAheadBytes) return nullptr;
  const int64_t limit = RangeLimit(device, rangeLastSector);
  if (offset < 0 || offset + count > limit) return nullptr;
  if (CachedBytesAt(device, offset, limit) < count &&
      (!RefillCache(device, offset, limit) || CachedBytesAt(device, offset, limit) < count))
    return nullptr;
  return device.cache.bytes.data() + (offset - device.cache.start);
}

bool IsOnSourceStorage(const SourceDevice& device, const std::string& folder) {
  return CheckOutputStorage(device, folder).onSource;
}

OutputStorage CheckOutputStorage(const SourceDevice& device, const std::string& folder) {
  std::string unknownMount;
  const StorageIdentity output = WhereWritesLand(folder, &unknownMount);
  if (device.storage.Overlaps(output)) return {true, {}};
  // A source in memory has no storage to fear for.
  const bool stored = !device.storage.devices.empty() || !device.storage.files.empty();
  return {false, stored ? unknownMount : std::string()};
}

}  // namespace snapsalvage
