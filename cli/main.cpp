// The command-line front end: the same engine and checks as the window, its
// messages in the chosen language on stderr, one exit code per failure.
#include <sys/stat.h>
#include <unistd.h>

#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "cli/cli_options.h"
#include "cli/terminal_progress.h"
#include "operations/backup.h"
#include "operations/rescue.h"
#include "operations/rescue_report.h"
#include "scan/output_folder_lock.h"
#include "scan/validator_process.h"
#include "settings/data_file.h"
#include "source/cluster_choices.h"
#include "source/partition_table.h"
#include "source/sector_dump.h"
#include "source/source_device.h"
#include "source/volume_geometry.h"
#include "texts/cli_texts.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

using namespace snapsalvage;

namespace {

// Prints the localised error caption and the message on stderr and hands code back, so callers can
// write return Fail(...).
int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "%s: %s\n", UiText(UiSlot::ErrorCaption), message.c_str());
  return code;
}

// Any stat failure counts as not a block device.
bool IsBlockDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Joins the numbers in table order, as in "1, 2, 5", for the refusal that lists the valid ones.
std::string PartitionNumbers(const PartitionTable& table) {
  std::string numbers;
  for (const Partition& p : table.partitions)
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(p.number);
  return numbers;
}

// Opens the source as the window's two open buttons do, then, when asked,
// narrows it to one of its partitions as the window's partition choice does.
int Open(SourceDevice& device, ClusterChoices& choices, const std::string& path,
         std::optional<int> partition = std::nullopt) {
  const bool isDevice = IsBlockDevice(path);
  OpenOutcome outcome = OpenSourcePath(device, path, isDevice, path);
  // Any failure slot ends here with kExitOpen, before any partition work.
  if (outcome.failureSlot != UiSlot::None) return Fail(outcome.Message(), kExitOpen);
  if (partition) {
    const PartitionTable table = ReadPartitionTable(device);
    const Partition* chosen = table.Find(*partition);
    // The empty table is tested before Find's result, so a source without a table gets
    // NoPartitionTable rather than NoSuchPartition.
    if (table.partitions.empty())
      return Fail(FormatCliMessage(CliText::NoPartitionTable, path.c_str()), kExitNoPartition);
    if (!chosen)
      return Fail(FormatCliMessage(CliText::NoSuchPartition, path.c_str(), *partition,
                                   PartitionNumbers(table).c_str()),
                  kExitNoPartition);
    // outcome is replaced, so the boot-sector warning and the recognised state below describe the
    // chosen partition, not the whole disk.
    outcome = ChoosePartition(device, table, chosen);
  }
  // A boot sector that does not fit only warns; the open still succeeds.
  if (outcome.bootSectorDoesNotFit)
    std::fprintf(stderr, "%s: %s\n", UiText(UiSlot::PromptCaption),
                 StatusMessage(StatusText::BootSectorImplausible));
  // Sets the reason, file-system and cluster choices from what was recognised; Info prints these
  // and Rescue starts from them.
  ChoicesAfterOpen(device, outcome.recognised, choices);
  return kExitOk;
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
}

void PrintGeometry(CliText title, const VolumeGeometry& g) {
  PrintLine(FormatCliMessage(CliText::GeometryLine, CliMessage(title), FileSystemName(g.fsType),
                             g.bytesPerSector, g.sectorsPerCluster, g.clusterPhase,
                             static_cast<long long>(g.lastSector)));
}

// The partitions of a whole disk; nothing without a table.
void PrintPartitions(SourceDevice& device) {
  const PartitionTable table = ReadPartitionTable(device);
  if (table.partitions.empty()) return;
  PrintLine(FormatCliMessage(CliText::PartitionTableLine,
                             table.scheme == PartitionScheme::Gpt ? "GPT" : "MBR",
                             table.sectorBytes));
  if (table.fromBackup) PrintLine(CliMessage(CliText::PartitionTableBackup));
  // A disk image cut short, or a table copied from a larger disk: the
  // partition is read only as far as the disk goes.
  const int64_t diskSectors = device.source->Size() / table.sectorBytes;
  for (const Partition& p : table.partitions) {
    PrintLine(
        FormatCliMessage(CliText::PartitionLine, p.number, static_cast<long long>(p.firstSector),
                         static_cast<long long>(p.sectorCount),
                         static_cast<double>(p.sectorCount) * table.sectorBytes / (1024.0 * 1024.0),
                         p.type.c_str(), FileSystemName(p.fileSystem)));
    // Compares the count with the room left after firstSector: a partition at 2048 of 10000
    // sectors on an 8000-sector image reports 5952 readable sectors.
    if (p.sectorCount > diskSectors - p.firstSector)
      PrintLine(FormatCliMessage(CliText::PartitionPastDiskEnd,
                                 static_cast<long long>(diskSectors - p.firstSector)));
  }
}

// --first, --last or a viewed sector outside the partition chosen would read
// another volume's sectors under this one's geometry.
int CheckInsidePartition(const CliOptions& options, const SourceDevice& device,
                         std::initializer_list<const std::string*> sectorTexts) {
  // Without --partition nothing is checked.
  if (!options.partition) return kExitOk;
  for (const std::string* text : sectorTexts) {
    const int64_t n = ParseSectorNumber(*text);
    // A negative n means ParseSectorNumber refused the text, which is left to the caller's later
    // checks. Bounds are inclusive: for a partition at 2048..4095, 4095 passes and 4096 fails.
    if (n >= 0 && (n < device.active.firstSector || n > device.active.lastSector))
      return Fail(FormatCliMessage(CliText::OutsidePartition, *options.partition,
                                   static_cast<long long>(device.active.firstSector),
                                   static_cast<long long>(device.active.lastSector)),
                  kExitRange);
  }
  return kExitOk;
}

int Info(const CliOptions& options) {
  SourceDevice device;
  ClusterChoices choices;
  if (const int rc = Open(device, choices, options.source, options.partition)) return rc;
  static const UiSlot kReasonSlots[] = {UiSlot::ReasonDeleted, UiSlot::ReasonFormatted,
                                        UiSlot::ReasonRepartitioned};
  std::printf("%s%s\n", UiText(UiSlot::SourceName), device.displayName.c_str());
  // An inclusive count: first 2048 and last 4095 give 2048 sectors.
  std::printf("%s%lld\n", UiText(UiSlot::TotalSectors),
              static_cast<long long>(device.active.lastSector - device.active.firstSector + 1));
  PrintGeometry(CliText::DetectedGeometry, device.detected);
  PrintGeometry(CliText::ActiveGeometry, device.active);
  // choices.reasonItem indexes kReasonSlots directly, in the same deleted, formatted,
  // repartitioned order as --reason.
  std::printf("%s %s\n", UiText(UiSlot::ReasonLabel), UiText(kReasonSlots[choices.reasonItem]));
  // fsItem is cast straight to FsType, so the list index and the enum value are taken as one.
  std::printf("%s %s\n", UiText(UiSlot::FileSystemLabel),
              FileSystemName(static_cast<FsType>(choices.fsItem)));
  // A negative clusterItem prints the first size name.
  std::printf("%s %s\n", UiText(UiSlot::ClusterSizeLabel),
              kClusterSizeNames[choices.clusterItem < 0 ? 0 : choices.clusterItem]);
  PrintPartitions(device);
  return kExitOk;
}

int View(const CliOptions& options) {
  SourceDevice device;
  ClusterChoices choices;
  if (const int rc = Open(device, choices, options.source, options.partition)) return rc;
  // The partition check comes first, so a sector outside the chosen partition gets
  // OutsidePartition rather than the generic range message.
  if (const int rc = CheckInsidePartition(options, device, {&options.sectorText})) return rc;
  const int64_t n = ParseSectorNumber(options.sectorText);
  // n below zero means the text was refused; only the active volume's last sector bounds it from
  // above.
  if (n < 0 || n > device.active.lastSector)
    return Fail(UiText(UiSlot::SectorOutOfRange), kExitRange);
  std::vector<std::string> lines;
  // A failed read reuses the out-of-range text but exits with kExitUnreadable.
  if (!ReadSectorDump(device, n, lines))
    return Fail(UiText(UiSlot::SectorOutOfRange), kExitUnreadable);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return kExitOk;
}

// folderNotWritable wins over the slot, and any slot not listed is taken as a date problem, split
// by the field the check focused on.
int ExitFor(const ScanCheck& check) {
  if (check.folderNotWritable) return kExitFolderNotWritable;
  switch (check.slot) {
    case UiSlot::NoTypeChosen:
      return kExitNoType;
    case UiSlot::NoOutputFolder:
      return kExitNoFolder;
    case UiSlot::OutputOnSource:
      return kExitOnSource;
    case UiSlot::ScanRangeInvalid:
      return kExitRange;
    default:
      return check.focus == ScanField::DateFrom ? kExitStartDate : kExitEndDate;
  }
}

// The shell's code for a command ended by the signal, though this one
// stopped cleanly.
int ExitForSignal(int signal) {
  // Any other value, SIGINT or 0 included, gives 130.
  switch (signal) {
    case SIGTERM:
      return kExitTerminated;
    case SIGHUP:
      return kExitHangup;
    default:
      return kExitInterrupted;
  }
}

int Rescue(CliOptions& options) {
  SourceDevice device;
  ClusterChoices choices;
  if (const int rc = Open(device, choices, options.source, options.partition)) return rc;
  // The same order as a user would take in the window: reason first, then
  // the file system, then the cluster size.
  // "Deleted" on a recognised volume says its boot sector is right: the
  // geometry read from it stands, as in the window right after opening.
  // Choosing the item again there applies the file system's default cluster
  // size, which is not what someone typing the reason means.
  const bool bootSectorStands =
      options.reasonItem == kReasonDeleted && choices.reasonItem == kReasonDeleted;
  // ChooseReason runs only when --reason was given and is not the deleted reason already standing
  // on a recognised volume; its refusal ends the run with kExitReason.
  if (options.reasonItem && !bootSectorStands) {
    if (const UiSlot refused = ChooseReason(device, choices, *options.reasonItem);
        refused != UiSlot::None)
      return Fail(UiText(refused), kExitReason);
  }
  // listsEnabled is read after the reason step, so --fs or --cluster is refused only when the
  // reason chosen or kept leaves the lists off.
  if ((options.fsItem || options.clusterItem) && !choices.listsEnabled)
    return Fail(CliMessage(CliText::FsAndClusterNeedReason), kExitUsage);
  if (options.fsItem) ChooseFileSystem(device, choices, *options.fsItem);
  // The cluster size is applied after the file system, so the file system's default size does not
  // replace it.
  if (options.clusterItem) ChooseClusterSize(device, choices, *options.clusterItem, true);
  // Missing bounds take the active volume's own first and last sectors, so with --partition the
  // scan covers just that partition.
  if (!options.firstGiven)
    options.request.firstSectorText = std::to_string(device.active.firstSector);
  if (!options.lastGiven) options.request.lastSectorText = std::to_string(device.active.lastSector);
  if (const int rc = CheckInsidePartition(
          options, device, {&options.request.firstSectorText, &options.request.lastSectorText}))
    return rc;

  ScanSettings settings;
  const std::string folder = DataFolder();
  // Thumbnail size and spacing come from files in the data folder, as the window reads them.
  settings.thumbSize = ReadIniInteger(folder + kThumbSizeFileName);
  settings.thumbSpacing = ReadIniInteger(folder + kThumbSpacingFileName);
  // Only --force lets the check accept an output whose storage cannot be told.
  options.request.acceptUnknownStorage = options.force;
  const ScanCheck check = CheckScanRequest(options.request, device, choices, settings);
  // storageUnknown is tested before ok so that this refusal carries the --force hint and its own
  // exit code.
  if (check.storageUnknown)
    return Fail(FormatCliMessage(CliText::StorageUnknownForce, check.Message().c_str()),
                kExitStorageUnknown);
  if (!check.ok) return Fail(check.Message(), ExitFor(check));
  // The extended rules' decoders run in a helper: one that cannot start
  // would cost every file they judge, so it stops the run before the scan.
  if (settings.rules == RuleSet::Extended)
    if (const std::string why = ValidatorStartProblem(); !why.empty())
      return Fail(StatusMessage(StatusText::ValidatorCannotStart) + why, kExitValidatorMissing);
  settings.reportOnly = options.reportOnly;
  OutputFolderLock folderLock;
  std::string holder;
  // The lock lasts until folderLock leaves scope at the end of Rescue, covering scan and report; a
  // filled holder is named instead of the folder.
  if (!folderLock.Acquire(settings.outputFolder, holder))
    return Fail(
        StatusMessage(StatusText::FolderInUse) + (holder.empty() ? settings.outputFolder : holder),
        kExitFolderInUse);

  CandidateList candidates;
  ScanControl control;
  ScanSummary summary;
  bool interrupted = false;
  int interruptSignal = 0;
  {
    // The inner braces end progress before anything is printed, so its destructor closes the
    // progress line after the signal state is copied out. Signals are caught even when stderr is
    // not a terminal and no line is drawn.
    TerminalProgress progress(control, isatty(STDERR_FILENO) ? stderr : nullptr);
    summary = RunScan(device, settings, candidates, progress, control);
    interrupted = progress.Interrupted();
    interruptSignal = progress.InterruptSignal();
  }
  // The run counts as stopped when a signal came or the scan itself reports stopping.
  const bool stopped = interrupted || summary.stopped;
  std::printf("%s\n%s\n",
              stopped ? StatusMessage(StatusText::Stopped) : UiText(UiSlot::FinishedCaption),
              ScanEndText(summary).c_str());
  PrintLine(FormatCliMessage(CliText::ScanCounts, summary.candidates, summary.found,
                             summary.phaseUsed, device.active.sectorsPerCluster));
  std::printf("%s%s\n", UiText(UiSlot::OutputFolderLabel), settings.outputFolder.c_str());
  // An interrupted rescue is reported too: the files it wrote stay.
  const RescueReport report = MakeRescueReport(summary, device, settings);
  std::printf("%s", ReportSummaryTable(report).c_str());
  // A scan run to see what is there also says what it saw and left.
  if (settings.reportOnly) std::printf("%s", RefusalTable(summary.refusals).c_str());
  std::string failedPath, why;
  // A report that cannot be written overrides every other outcome, interrupts included, with
  // kExitReportFailed.
  if (!WriteRescueReport(report, failedPath, why))
    return Fail(StatusMessage(StatusText::ReportNotWritten) + failedPath + ": " + why,
                kExitReportFailed);
  PrintLine(FormatCliMessage(CliText::ReportWritten, settings.outputFolder.c_str(), kReportXmlName,
                             settings.outputFolder.c_str(), kReportCsvName));
  // Codes are ranked: signal first, then failed writes, read trouble and decoder failures, and
  // only the first that applies is returned.
  if (interrupted) return ExitForSignal(interruptSignal);
  if (summary.failedWrites > 0) return kExitWriteFailed;
  if (summary.ReadTroubleMet()) return kExitReadErrors;
  return summary.decoderFailures > 0 ? kExitDecoderFailures : kExitOk;
}

// Cancel keeps the partial image unless the user, at a terminal, says to delete it.
bool AskDeletePartialImage() {
  if (!isatty(STDIN_FILENO)) return false;
  std::fputs(FormatCliMessage(CliText::DeletePartialImage, UiText(UiSlot::PromptCaption),
                              UiText(UiSlot::DeletePartialImage))
                 .c_str(),
             stderr);
  char answer[16] = {};
  // Only an answer starting with y or Y deletes; end of input, an empty line or anything else
  // keeps the image. At most 15 characters are read.
  return std::fgets(answer, sizeof answer, stdin) && (answer[0] == 'y' || answer[0] == 'Y');
}

int Backup(CliOptions& options) {
  SourceDevice device;
  ClusterChoices choices;
  if (const int rc = Open(device, choices, options.source, options.partition)) return rc;
  // Missing bounds default to the active volume's first and last sectors, as in Rescue.
  if (!options.firstGiven)
    options.request.firstSectorText = std::to_string(device.active.firstSector);
  if (!options.lastGiven) options.request.lastSectorText = std::to_string(device.active.lastSector);
  if (const int rc = CheckInsidePartition(
          options, device, {&options.request.firstSectorText, &options.request.lastSectorText}))
    return rc;
  ScanSettings settings;
  // settings is handed to the range check, and its firstSector and lastSector are read after the
  // copy to give the total.
  if (const UiSlot slot = CheckBackupRange(device, options.request.firstSectorText,
                                           options.request.lastSectorText, settings);
      slot != UiSlot::None)
    return Fail(UiText(slot), kExitRange);
  if (IsBackupTargetOnSource(device, options.output))
    return Fail(UiText(UiSlot::ImageOnSource), kExitTargetOnSource);
  // A non-empty mount names storage that cannot be told, and --force skips this refusal.
  if (const std::string mount = UnknownBackupTargetStorage(device, options.output);
      !mount.empty() && !options.force)
    return Fail(FormatCliMessage(CliText::StorageUnknownForce,
                                 (StatusMessage(StatusText::OutputStorageUnknown) + mount).c_str()),
                kExitStorageUnknown);
  struct stat existing {};
  // lstat does not follow links, so an existing symlink counts as an existing file. A directory is
  // not refused here, and --force skips the check.
  if (!options.force && lstat(options.output.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode))
    return Fail(
        FormatCliMessage(CliText::BackupTargetExists, StatusMessage(StatusText::BackupTargetExists),
                         options.output.c_str()),
        kExitTargetExists);
  ScanControl control;
  BackupOutcome outcome;
  int interruptSignal = 0;
  {
    TerminalProgress progress(control, isatty(STDERR_FILENO) ? stderr : nullptr);
    outcome = BackupToImage(device, settings, options.output, options.force, progress, control);
    interruptSignal = progress.InterruptSignal();
  }
  // An inclusive count: sectors 0..999 give 1000.
  const int64_t total = settings.lastSector - settings.firstSector + 1;
  switch (outcome.result) {
    case BackupResult::Finished:
      std::printf("%s\n", UiText(UiSlot::BackupFinished));
      return kExitOk;
    case BackupResult::FinishedBadSectors:
      std::printf("%s %s%lld\n", UiText(UiSlot::BackupFinishedBadSectors),
                  UiText(UiSlot::ErrorCount), static_cast<long long>(outcome.badSectors));
      return kExitBadSectors;
    case BackupResult::Cancelled:
      std::fprintf(stderr, "%s%lld / %lld\n", StatusMessage(StatusText::BackupStoppedAt),
                   static_cast<long long>(outcome.copiedSectors), static_cast<long long>(total));
      // Only someone at the keyboard is asked; a kill or a hang-up is not.
      if ((interruptSignal == SIGINT || interruptSignal == 0) && AskDeletePartialImage())
        unlink(options.output.c_str());
      return ExitForSignal(interruptSignal);
    case BackupResult::NoSpace:
      return Fail(BackupFailureText(outcome), kExitNoSpace);
    case BackupResult::CannotCreate:
      // EEXIST at creation maps to the same code as the existing-file check above.
      return Fail(BackupFailureText(outcome),
                  outcome.error == EEXIST ? kExitTargetExists : kExitTargetUnusable);
    case BackupResult::WriteFailed:
      std::fprintf(stderr, "%s%lld / %lld\n", StatusMessage(StatusText::BackupStoppedAt),
                   static_cast<long long>(outcome.copiedSectors), static_cast<long long>(total));
      return Fail(UiText(UiSlot::ImageWriteFailed), kExitWriteFailed);
  }
  // Reached only for a result that no case above handles.
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  dllInitFace(argv[0]);
  // The image readers complain on stderr about damaged pictures, which every
  // rescue meets by the hundred; the outcome is what counts.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // A file-size limit must fail the write that hits it, not end the rescue.
  std::signal(SIGXFSZ, SIG_IGN);
  CliOptions options;
  std::string error;
  // A parse error prints the message, then the usage text, and exits before the data file is read.
  if (!ParseCliOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), CliMessage(CliText::Usage));
    return kExitUsage;
  }
  if (options.command == CliCommand::Help) {
    std::fputs(CliMessage(CliText::Usage), stdout);
    return kExitOk;
  }
  DataFileValues values;
  // Every command but help needs the data file, and a broken one stops the run before any source
  // is opened.
  if (!LoadDataFile(DataFolder() + kDataFileName, values))
    return Fail(UiText(UiSlot::DataFileBroken), kExitDataFile);
  switch (options.command) {
    case CliCommand::Info:
      return Info(options);
    case CliCommand::View:
      return View(options);
    case CliCommand::Rescue:
      return Rescue(options);
    case CliCommand::Backup:
      return Backup(options);
    // Help returned above, so only a command with no case reaches this.
    default:
      return kExitUsage;
  }
}
