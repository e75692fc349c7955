#pragma once

namespace snapsalvage {

// Messages the numbered table has no slot for: what went wrong with a
// source, a report, an output folder or a backup target, so that a refusal
// or a partial result always says why. Same three languages, same choice.
enum class StatusText {
  ReportNotWritten,  // followed by the report's path and the reason
  BootSectorImplausible,
  UnreadableSectors,  // followed by a count
  SourceEndedEarly,   // followed by a sector number
  BackupStoppedAt,    // followed by a count of sectors
  BackupTargetMissingFolder,
  BackupTargetIsFolder,
  BackupTargetNotWritable,
  BackupTargetExists,
  NotFileOrDevice,
  DatesInverted,
  SourceEmpty,
  FolderInUse,  // followed by who holds it
  Stopped,
  kCount
};

const char* StatusMessage(StatusText text);

}  // namespace snapsalvage
