#pragma once

#include <cstdint>
#include <string>

#include "scan/scan_progress.h"
#include "settings/scan_settings.h"
#include "source/source_device.h"
#include "texts/ui_slot.h"

namespace snapsalvage {

// The text slot each result is told by. An image that could not be written
// completely is reported as an error, never as "Finished!".
enum class BackupResult {
  Finished,            // UiSlot::BackupFinished
  FinishedBadSectors,  // UiSlot::BackupFinishedBadSectors
  Cancelled,           // UiSlot::DeletePartialImage asks whether to delete it
  NoSpace,             // UiSlot::NoSpaceForImage: the target could not be sized
  CannotCreate,        // the target could not be created: `error` says why
  WriteFailed,         // UiSlot::ImageWriteFailed: the target is incomplete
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

// UiSlot::None when the typed range is valid, else UiSlot::BackupRangeInvalid.
// Stores it in settings.
UiSlot CheckBackupRange(const SourceDevice& source, const std::string& firstText,
                        const std::string& lastText, ScanSettings& settings);

// True when the target would land on the source's storage, or is the source
// image itself: writing there destroys what is being rescued (UiSlot::ImageOnSource).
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
