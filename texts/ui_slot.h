#pragma once

namespace snapsalvage {

// The slots of the three text tables, named for what they say or where they
// show. The values are the tables' own numbering and never move: a slot
// added to the tables takes the next free number here too. Slots left blank
// in every language keep a name so that the numbering stays whole.
enum class UiSlot : int {
  None = 0,  // blank: a check or an outcome with nothing to say
  ProgramTitle = 1,
  OpenDriveButton = 2,
  OpenImageButton = 3,
  CloseSourceButton = 4,
  SectorViewerLabel = 5,
  GoToSectorButton = 6,
  BasicTypesLabel = 7,
  OutputFolderLabel = 8,
  BrowseOutputButton = 9,
  Blank10 = 10,
  FileSystemLabel = 11,
  ClusterSizeLabel = 12,
  ScanRangeLabel = 13,
  StartRescueButton = 14,
  BackupButton = 15,
  DriveOpenFailed = 16,
  ErrorCaption = 17,
  TotalSectors = 18,  // followed by a count
  SectorOutOfRange = 19,
  NoTypeChosen = 20,
  NoOutputFolder = 21,
  OutputOnSource = 22,
  ScanRangeInvalid = 23,
  RescueCaption = 24,
  RescueSuccesses = 25,  // followed by a count
  Scanned = 26,          // followed by a count
  RescuedFiles = 27,     // followed by a count
  Blank28 = 28,
  FinishedCaption = 29,
  ImageWriteFailed = 30,
  FilesNotWritten = 31,  // followed by a count
  Blank32 = 32,
  Blank33 = 33,
  DataFileBroken = 34,
  BackupRangeInvalid = 35,
  ImageOnSource = 36,
  BackupCaption = 37,
  CreatingImage = 38,
  WaitAMoment = 39,
  NoSpaceForImage = 40,
  ProgressSector = 41,  // followed by a sector number
  BackupPercent = 42,   // followed by a percentage
  ErrorCount = 43,      // followed by a count of bad sectors
  DeletePartialImage = 44,
  PromptCaption = 45,
  BackupFinishedBadSectors = 46,
  BackupFinished = 47,
  ImageOpenFailed = 48,
  SearchCaption = 49,
  SearchSector = 50,   // followed by a sector number
  SearchPercent = 51,  // followed by a percentage
  SearchFound = 52,    // followed by a count
  PauseButton = 53,
  StopButton = 54,
  CancelButton = 55,
  ResultsTitle = 56,
  FileListLabel = 57,
  PreviewLabel = 58,
  CloseResultsButton = 59,
  SimpleSteps = 60,
  Blank61 = 61,
  MoreButton = 62,
  ParametersFailed = 63,
  Blank64 = 64,
  RescueProgress = 65,  // followed by a percentage
  ReasonLabel = 66,
  ReasonDeleted = 67,
  ReasonFormatted = 68,
  ReasonRepartitioned = 69,
  FileSystemUnknownForReason = 70,
  Blank71 = 71,
  PhotoTimeLabel = 72,
  UndatedPhotosBox = 73,
  Blank74 = 74,
  VersionNumber = 75,
  Greeting = 76,
  SourceName = 77,  // followed by the source's name
  DriveLabel = 78,
  Blank79 = 79,
  MoreTypesLabel = 80,
  ExtractRawPreviews = 81,
  NoJpegData = 82,
  ViewFolderButton = 83,
  kCount
};

}  // namespace snapsalvage
