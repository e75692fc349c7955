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
  // The two date checks' messages: the Chinese languages keep their
  // original wording.
  BadStartDate,
  BadEndDate,
  // The folder picker's title and the image file dialogs' filters.
  FolderPickerTitle,
  ImageFilesFilter,
  CommonImagesFilter,
  AllFilesFilter,
  // The results window's details of a file: type and size, hash, where it
  // starts and in how many pieces; each followed by a number.
  DetailsBytes,  // preceded by the size
  DetailsSector,
  DetailsFragments,
  // How many preview JPEGs came out of raw files besides the files counted.
  PreviewsBeside,  // followed by a count
  // The choice offered when an opened disk has a partition table: its title
  // and question, the whole disk's item, and each partition's item, built as
  // PartitionItem number ": " file system, size, PartitionSectors first-last.
  PartitionChoiceTitle,
  PartitionChoice,
  WholeDisk,
  PartitionItem,
  PartitionSectors,
  // The progress windows and the command line's progress line.
  Paused,
  Elapsed,    // followed by a duration
  Remaining,  // followed by a duration
  Rate,       // followed by megabytes per second
  // Opening a drive: why the system refused it, and what to do.
  DriveAccessDenied,
  // Installed system-wide, rescued files go to the Pictures folder: a short
  // note for the status line, and the full one, followed by the folder.
  OutputInPictures,
  OutputInPicturesNote,
  // Output names held by something the rescue did not make (a link, a
  // device, a folder): never opened, counted.
  NamesRefused,  // followed by a count
  // The output folder's file system has a source the program cannot follow
  // (a FUSE mount's opaque name): it may lie on the source.
  OutputStorageUnknown,  // followed by the mount's source
  // Reads that failed, then succeeded when tried again; and the files whose
  // sectors met any read failure.
  ReadRetries,              // followed by a count
  FilesMayBeAffected,       // followed by a count
  DecoderFailures,          // followed by a count of files lost
  ValidatorCannotStart,     // followed by the reason
  OutputFolderNotWritable,  // followed by the folder and the reason
  // Why an output's name was not used: something that is not a regular file
  // stands there.
  NameHeldByOther,
  // What became of a decoder helper asked to greet at the start of a run,
  // after its path and ": ".
  ValidatorEndedBySignal,    // followed by the signal's number
  ValidatorEndedWithStatus,  // followed by the exit status
  ValidatorNoAnswer,
  ValidatorWrongAnswer,
  // Asked after OutputStorageUnknown, where the user may still go on.
  WriteThereAnyway,
  // Files written that their decoder found damaged (kept as found, or cut to
  // the part that decodes): the end message's count, and the results
  // window's mark on each.
  DamagedFiles,  // followed by a count
  DamagedMark,
  PartialMark,
  // Of the rescued files, the pictures rebuilt from pieces that lay apart.
  ReassembledFiles,  // followed by a count
  kCount
};

const char* StatusMessage(StatusText text);

}  // namespace snapsalvage
