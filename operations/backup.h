#pragma once

#include <cstdint>
#include <string>

#include "scan/scan_progress.h"
#include "settings/scan_settings.h"
#include "source/source_device.h"

namespace snapsalvage {

// Text slots of the backup's messages. The image could not be written
// completely: reported as an error, never as "Finished!".
inline constexpr int kBackupWriteFailedSlot = 30;

enum class BackupResult {
  Finished,            // slot 47
  FinishedBadSectors,  // slot 46
  Cancelled,           // slot 44 asks whether to delete the partial image
  NoSpace,             // slot 40: the target could not be sized
  CannotCreate,        // the target could not be created: `error` says why
  WriteFailed,         // slot 30: the target is incomplete
};

struct BackupOutcome {
  BackupResult result = BackupResult::Finished;
  int64_t badSectors = 0;
  // Sectors in the image, from the range's first on: an image that was
  // cancelled or failed is cut to them, so that it never looks complete.
  int64_t copiedSectors = 0;
  int error = 0;  // errno of CannotCreate and NoSpace
};

// Why the target could not be created or sized, in the user's terms.
std::string BackupFailureText(const BackupOutcome& outcome);

// 0 when the typed range is valid, else text slot 35. Stores it in settings.
int CheckBackupRange(const SourceDevice& source, const std::string& firstText,
                     const std::string& lastText, ScanSettings& settings);

// True when the target would land on the source's storage, or is the source
// image itself: writing there destroys what is being rescued (slot 36).
bool IsBackupTargetOnSource(const SourceDevice& source, const std::string& targetPath);

// The mount in the way when the target's storage cannot be told
// (OutputStorageUnknown), where only the user can say whether to go on;
// empty when it can.
std::string UnknownBackupTargetStorage(const SourceDevice& source, const std::string& targetPath);

// Copies the sector range into a new image file: 64 KiB batches through the
// read-ahead, a failed batch again sector by sector with zeros for each
// unreadable sector. The search window's lines show the progress; Cancel
// (control.searchCancelled) ends it after the batch in progress. An existing
// target is replaced only when `replaceExisting` says the user agreed.
BackupOutcome BackupToImage(SourceDevice& source, const ScanSettings& settings,
                            const std::string& targetPath, bool replaceExisting,
                            ScanObserver& observer, ScanControl& control);

}  // namespace snapsalvage
