#pragma once

#include <string>

namespace snapsalvage {

// What the command line says in its own words, beyond the window's texts it
// shares: its usage, why it refused the arguments, and the lines its info,
// rescue and backup print. English only: a terminal user reads the option
// names in English anyway. Those marked with values are printf formats, the
// values in the order given.
enum class CliText {
  Usage,
  NoCommand,
  UnknownCommand,      // %s the command
  WrongArgumentCount,  // %s the command
  UnknownOption,       // %s the option
  OptionNeedsValue,    // %s the option
  UnknownType,         // %s the name given, %s the names taken
  UnknownReason,       // %s the reason given
  UnknownFileSystem,   // %s the file system given
  UnknownClusterSize,  // %s the size given
  UndatedNeedsYesOrNo,
  FsAndClusterNeedReason,
  DetectedGeometry,
  ActiveGeometry,
  // %s DetectedGeometry or ActiveGeometry, %s the file system, %u bytes per
  // sector, %u sectors per cluster, %d the cluster phase, %lld the last sector
  GeometryLine,
  // %zu candidates, %d photos found, %d the cluster phase, %u sectors per cluster
  ScanCounts,
  ReportWritten,       // %s%s the XML report's folder and name, %s%s the CSV's
  BackupTargetExists,  // %s the refusal, %s the image file
  DeletePartialImage,  // %s the caption, %s the question
  // The table of files per type that ends a rescue.
  FilesWritten,
  FilesReportOnly,
  SummaryType,  // the three column heads
  SummaryFiles,
  SummaryBytes,
  SummaryTotal,
  // What a report-only run adds: the starts each format gave up, by reason.
  RefusalsHeading,
  RefusalLine,   // %s the format, %lld starts refused, %s the reasons
  RefusalCount,  // %lld how many, %s the reason
  RefusedSignature,
  RefusedFirstSectorTaken,
  RefusedUnreadable,
  RefusedTruncated,
  RefusedStructureBroken,
  RefusedTooLarge,
  RefusedValidationFailed,
  RefusedThumbnail,
  RefusedDecoderFailed,
  // Partitions: what `info` lists, and why --partition was refused.
  PartitionTableLine,    // %s MBR or GPT, %u bytes per sector
  PartitionTableBackup,  // GPT read from its backup header
  PartitionLine,  // %d number, %lld first sector, %lld sectors, %.1f MiB, %s type, %s file system
  BadPartitionNumber,    // %s the value given
  NoSuchPartition,       // %s the source, %d the number, %s the numbers it has
  NoPartitionTable,      // %s the source
  OutsidePartition,      // %d the partition, %lld its first and %lld its last sector
  StorageUnknownForce,   // %s the refusal naming the mount
  OptionNotForCommand,   // %s the option, %s the command
  PartitionPastDiskEnd,  // %lld the sectors of the partition the disk holds
  kCount
};

const char* CliMessage(CliText text);

// A format among the messages filled in as printf does, however long.
std::string FormatCliMessage(CliText text, ...);

}  // namespace snapsalvage
