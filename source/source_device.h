#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "source/retrying_source.h"
#include "source/sector_source.h"
#include "source/storage_identity.h"
#include "source/volume_geometry.h"
#include "texts/ui_slot.h"

namespace snapsalvage {

inline constexpr int32_t kReadAheadBytes = 65536;

// The read-ahead window of ReadSourceCached. It only ever holds bytes that
// were read from the source now open: `length` counts the bytes the last
// refill delivered, and nothing past them is served.
struct ReadCache {
  std::array<uint8_t, kReadAheadBytes> bytes{};
  int64_t start = 0;
  int32_t length = 0;  // 0 <= length <= kReadAheadBytes
  bool valid = false;
};

// What reads of the source met that a caller could not see: sectors that
// failed on their own, and a source that ended before the length it had
// when it was opened (a file cut short, a card pulled out).
struct ReadTrouble {
  std::unordered_set<int64_t> unreadable;  // at most kMaxListed sectors
  int64_t unlisted = 0;                    // failures beyond that, uncounted twice at most
  int64_t endedAt = -1;                    // first sector found missing, -1 none
  static constexpr size_t kMaxListed = size_t{1} << 20;
  int64_t UnreadableCount() const { return static_cast<int64_t>(unreadable.size()) + unlisted; }
};

// The open source and its two geometries. Everything after opening reads
// `active`; `detected` is what the boot sector (or the fallback) gave.
struct SourceDevice {
  std::unique_ptr<SectorSource> source;  // null while nothing is open
  bool isDevice = false;
  StorageIdentity storage;  // as found at opening; empty for a source in memory
  std::string displayName;
  VolumeGeometry detected;
  VolumeGeometry active;
  ReadCache cache;
  int64_t position = 0;  // the file pointer of SeekSource and ReadDirect
  ReadTrouble trouble;
  // What retrying failed reads met; the source reads through the retries.
  std::shared_ptr<ReadRetryLog> retries = std::make_shared<ReadRetryLog>();

  bool IsOpen() const { return source != nullptr; }
};

// Outcome of opening: UiSlot::None on success, else the text slot of the
// failure (DriveOpenFailed, ImageOpenFailed, ParametersFailed when a drive
// has no length), with the reason when the slot alone does not tell it.
struct OpenOutcome {
  UiSlot failureSlot = UiSlot::None;
  std::string reason;
  bool recognised = false;  // the boot sector named a file system that fits
  // The boot sector named a file system whose geometry does not fit the
  // volume: it is scanned as an unrecognised one, and the user is told.
  bool bootSectorDoesNotFit = false;
  std::string Message() const;
};

// Opens an image file (isDevice false) or a block device, read-only, after
// closing whatever was open, and detects its geometry.
OpenOutcome OpenSourcePath(SourceDevice& device, const std::string& path, bool isDevice,
                           const std::string& displayName);
// The same over a source a caller made (tests, fuzzers, in-memory images).
OpenOutcome OpenSourceFrom(SourceDevice& device, std::unique_ptr<SectorSource> source,
                           bool isDevice, const std::string& displayName);
void CloseSource(SourceDevice& device);

// Detects the geometry of the volume that lies `volumeBytes` from `offset`
// bytes into the open source (the whole source, or a partition) and makes it
// both `detected` and `active`, its sectors numbered from the source's start.
OpenOutcome DetectVolume(SourceDevice& device, int64_t offset, int64_t volumeBytes);

// Moves the file pointer from the start (origin 0) or the end (origin 2);
// returns the new position or -1.
int64_t SeekSource(SourceDevice& device, int64_t offset, int origin);
// Reads count bytes at the file pointer, uncached; false unless all arrived.
bool ReadDirect(SourceDevice& device, void* destination, int32_t count);

// The single cached reader of the scan, the carvers and the backup. Copies
// count bytes at offset and returns how many it failed to deliver (0 is
// success). Nothing at or past (rangeLastSector + 1) * bytesPerSector is
// served, and nothing the source did not deliver. When the 64 KiB read-ahead
// fails (a damaged sector nearby), the requested bytes are read on their own.
int32_t ReadSourceCached(SourceDevice& device, void* destination, int32_t count, int64_t offset,
                         int64_t rangeLastSector);

// The same bytes without a copy: a pointer into the read-ahead window, valid
// until the next read; null when they cannot all be served from it.
const uint8_t* PeekSourceCached(SourceDevice& device, int32_t count, int64_t offset,
                                int64_t rangeLastSector);

// True when a folder (or a file's parent folder) lives on the source's
// storage: writing there could overwrite the very data being rescued.
bool IsOnSourceStorage(const SourceDevice& device, const std::string& folder);

// The same, told in full: a folder on the source's storage, or one whose
// storage cannot be told (`unknownMount` then names the mount in the way),
// where only the user can say whether to go on.
struct OutputStorage {
  bool onSource = false;
  std::string unknownMount;  // empty when onSource
};
OutputStorage CheckOutputStorage(const SourceDevice& device, const std::string& folder);

}  // namespace snapsalvage
