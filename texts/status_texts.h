#pragma once

namespace snapsalvage {

// Texts the numbered table has no slot for: what went wrong with a source,
// a report, an output folder or a backup target, so that a refusal or a
// partial result always says why, and the captions of controls newer than
// the table. Same three languages, same choice.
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
  ExtendedRulesBox,  // the window's opt-in to the extended rules
  kCount
};

const char* StatusMessage(StatusText text);

}  // namespace snapsalvage
