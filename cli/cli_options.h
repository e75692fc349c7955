#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "operations/rescue.h"

namespace snapsalvage {

enum class CliCommand { Rescue, Backup, Info, View, Help };

// Exit codes, one per way a command can fail.
enum CliExit : int {
  kExitOk = 0,
  kExitUsage = 1,
  kExitDataFile = 2,
  kExitOpen = 3,
  kExitNoType = 4,
  kExitNoFolder = 5,
  kExitOnSource = 6,
  kExitStartDate = 7,
  kExitEndDate = 8,
  kExitRange = 9,
  kExitReason = 10,
  kExitUnreadable = 11,
  kExitTargetOnSource = 12,
  kExitNoSpace = 13,
  kExitWriteFailed = 14,
  kExitBadSectors = 15,
  kExitReportFailed = 16,       // the rescue ran, but its report is not on the disk
  kExitReadErrors = 17,         // sectors could not be read, or the source ended early
  kExitFolderInUse = 18,        // another rescue writes into the output folder
  kExitTargetExists = 19,       // backup: the image file exists and --force was not given
  kExitTargetUnusable = 20,     // backup: the image file cannot be created there
  kExitNoPartition = 21,        // --partition names no partition of the source
  kExitValidatorMissing = 22,   // the decoder helper program cannot start
  kExitDecoderFailures = 23,    // files were lost to decoder crashes or hangs
  kExitStorageUnknown = 24,     // the output's storage cannot be told; --force
  kExitFolderNotWritable = 25,  // the output folder does not take a file
  kExitHangup = 129,            // SIGHUP: stopped cleanly as by Ctrl-C
  kExitInterrupted = 130,
  kExitTerminated = 143,  // SIGTERM: stopped cleanly as by Ctrl-C
};

struct CliOptions {
  CliCommand command = CliCommand::Help;
  std::string source;
  std::string output;      // rescue: the folder; backup: the image file
  std::string sectorText;  // view
  ScanRequest request;
  bool firstGiven = false, lastGiven = false;
  std::optional<int> reasonItem;
  std::optional<int> fsItem;
  std::optional<int> clusterItem;
  std::optional<int> partition;  // --partition: its number, as `info` lists it
  bool reportOnly = false;       // rescue: scan and report, write no file
  // backup: replace an existing image file; both: write where the storage
  // cannot be told
  bool force = false;
};

// Parses the command line; on failure returns false with a message.
bool ParseCliOptions(int argc, char** argv, CliOptions& options, std::string& error);

// A typed date: "" is no limit (emptyValue), YYYY-MM-DD a date, anything
// else kBadDate, which the scan's checks refuse.
double CliDateValue(const std::string& text, double emptyValue);

}  // namespace snapsalvage
