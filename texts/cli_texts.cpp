/*
 * Holds the command line's own English texts in one array ordered as CliText, and hands them out
 * by enum value. CliMessage returns a text as it stands, or "" for a value outside the enum's
 * range. FormatCliMessage takes that text as a printf format, measures the result with a first
 * vsnprintf pass and fills a string of exactly that length with a second. The array and the enum
 * must stay in step, because entries are found only by position and a compile-time check guards
 * only their number.
 */
#include "texts/cli_texts.h"

#include <cstdarg>
#include <cstdio>

namespace snapsalvage {

namespace {

constexpr const char* kCliTexts[] = {
    /* Usage */
    "usage:\n"
    "  snapsalvage-cli rescue SOURCE OUTPUT_FOLDER [options]\n"
    "  snapsalvage-cli backup SOURCE IMAGE_FILE [--first N] [--last N] [--force]\n"
    "  snapsalvage-cli info SOURCE\n"
    "  snapsalvage-cli view SOURCE SECTOR\n"
    "\n"
    "SOURCE is a disk-image file or a block device; it is only ever read.\n"
    "On a whole disk with an MBR or GPT, info lists the partitions, and\n"
    "--partition N (rescue, backup, view, info) works on partition N alone: its\n"
    "boot sector gives the geometry and its sectors the range. Sector numbers\n"
    "(--first, --last, SECTOR, the rescued files' names) still count from the\n"
    "disk start; --first, --last and SECTOR must lie inside the partition.\n"
    "rescue options (defaults as the window's):\n"
    "  --types LIST         jpg,bmp,png,raw or all (default jpg,raw); with\n"
    "                       --extended also gif,heic,webp\n"
    "  --reason R           deleted | formatted | repartitioned; deleted keeps the\n"
    "                       geometry read from the boot sector\n"
    "  --fs F               fat | fat32 | ntfs | exfat | other (previous file system)\n"
    "  --cluster SIZE       0.5K 1K 2K 4K 8K 16K 32K 64K 128K\n"
    "  --first N, --last N  sector range, inclusive (default: the whole source)\n"
    "  --partition N        partition N of a whole disk, as info lists them\n"
    "  --from DATE, --to DATE\n"
    "                       shooting-date range, YYYY-MM-DD; \"\" for no limit\n"
    "                       (default 1990-01-01 to 2099-12-31)\n"
    "  --undated yes|no     also rescue photos without a shooting time (default yes)\n"
    "  --report-only        scan and validate as a rescue does, write no file, only\n"
    "                       the report (snapsalvage-report.xml and .csv)\n"
    "  --extended           more formats, and more of each, than the classic\n"
    "                       rules take; the report gives each file a verdict\n"
    "  --force              write into a folder whose storage cannot be told (a FUSE\n"
    "                       or network mount naming no device or file here)\n"
    "rescue writes snapsalvage-report.xml (DFXML) and snapsalvage-report.csv into\n"
    "OUTPUT_FOLDER: every rescued file with its size, SHA-256 and sectors. One\n"
    "rescue at a time writes into a folder.\n"
    "backup copies the sector range (default: the whole source) into a new image\n"
    "file; unreadable sectors become zeros. It refuses an existing file unless\n"
    "--force is given, nor writes where the storage cannot be told. Ctrl-C,\n"
    "SIGTERM or SIGHUP cancels it; the image then holds the sectors copied.\n"
    "Outputs are written under hidden temporary names (.snapsalvage-*.partial)\n"
    "and take their names when complete; a name held by a link, a device or a\n"
    "folder is never written through. Failed reads are retried up to 4 times.\n"
    "Exit codes: 0 done; 1 usage; 2 data file; 3 cannot open the source or it is\n"
    "empty; 4-10 a refused choice; 11 unreadable sector (view); 12 image on the\n"
    "source; 13 no space; 14 files not written; 15 backup with bad sectors;\n"
    "16 report not written; 17 unreadable sectors, reads that needed retries, or\n"
    "the source ended early;\n"
    "18 output folder in use; 19 image file exists; 20 image file cannot be\n"
    "created; 21 no such partition; 22 the decoder helper cannot start\n"
    "(--extended); 23 files lost to decoder failures; 24 the output's storage\n"
    "cannot be told (--force); 25 the output folder takes no file; 130\n"
    "interrupted (Ctrl-C), 143 terminated (SIGTERM), 129 hung up (SIGHUP):\n"
    "each stops as Ctrl-C does, keeping and reporting what was done.\n",
    /* NoCommand */ "no command",
    /* UnknownCommand */ "unknown command '%s'",
    /* WrongArgumentCount */ "wrong number of arguments for %s",
    /* UnknownOption */ "unknown option '%s'",
    /* OptionNeedsValue */ "option %s needs a value",
    /* UnknownType */ "unknown type '%s' (%s)",
    /* UnknownReason */ "unknown reason '%s'",
    /* UnknownFileSystem */ "unknown file system '%s'",
    /* UnknownClusterSize */ "unknown cluster size '%s'",
    /* UndatedNeedsYesOrNo */ "--undated takes yes or no",
    /* FsAndClusterNeedReason */ "--fs and --cluster need --reason formatted or repartitioned",
    /* DetectedGeometry */ "detected",
    /* ActiveGeometry */ "active",
    /* GeometryLine */
    "%s: %s, %u bytes per sector, %u sectors per cluster, cluster phase %d, last sector %lld",
    /* ScanCounts */
    "candidates: %zu, photos found: %d, cluster phase: %d, sectors per cluster: %u",
    /* ReportWritten */ "report: %s%s, %s%s",
    /* BackupTargetExists */ "%s %s (--force)",
    /* DeletePartialImage */ "%s: %s [y/N] ",
    /* FilesWritten */ "Files written:",
    /* FilesReportOnly */ "Files that would be written (report only):",
    /* SummaryType */ "type",
    /* SummaryFiles */ "files",
    /* SummaryBytes */ "bytes",
    /* SummaryTotal */ "total",
    /* RefusalsHeading */ "Starts given up:",
    /* RefusalLine */ "  %s: %lld refused (%s)",
    /* RefusalCount */ "%lld %s",
    /* RefusedSignature */ "without the signature",
    /* RefusedFirstSectorTaken */ "first sector already taken",
    /* RefusedUnreadable */ "first sector unreadable",
    /* RefusedTruncated */ "cut short by the range or the source",
    /* RefusedStructureBroken */ "structure broken",
    /* RefusedTooLarge */ "over the size limit",
    /* RefusedValidationFailed */ "undecodable",
    /* RefusedThumbnail */ "thumbnails released",
    /* RefusedDecoderFailed */ "decoder crashed or hung",
    /* PartitionTableLine */ "partition table: %s, %u bytes per sector",
    /* PartitionTableBackup */
    "partition table: the primary GPT header is damaged; read from its backup",
    /* PartitionLine */
    "partition %d: first sector %lld, %lld sectors, %.1f MiB, type %s, file system %s",
    /* BadPartitionNumber */ "--partition takes a partition number (1 or more), not '%s'",
    /* NoSuchPartition */ "%s has no partition %d (its partitions: %s)",
    /* NoPartitionTable */
    "%s has no partition table; leave out --partition to read it whole",
    /* OutsidePartition */
    "the sectors must lie inside partition %d: sectors %lld to %lld, counted from the disk start",
    /* StorageUnknownForce */ "%s (give --force to write there all the same)",
    /* OptionNotForCommand */ "option %s does not apply to %s",
    /* PartitionPastDiskEnd */ "  (runs past the disk's end: only %lld sectors of it are there)",
};
// Compares only the number of entries with kCount. Adding an enumerator without its text, or a
// text without its enumerator, stops the build, but two entries in swapped order would still
// compile and hand out each other's message.
static_assert(sizeof kCliTexts / sizeof kCliTexts[0] == static_cast<int>(CliText::kCount),
              "one entry per command-line text");

}  // namespace

// Returns a pointer into the array of string literals, which has static storage, so it stays valid
// for the whole run and is never freed by the caller.
const char* CliMessage(CliText text) {
  const int i = static_cast<int>(text);
  // Any value outside 0..kCount-1, kCount itself included, gives the empty string instead of
  // indexing past the array; e.g. static_cast<CliText>(kCount) returns "".
  return i >= 0 && i < static_cast<int>(CliText::kCount) ? kCliTexts[i] : "";
}

// Measures first, then writes. With a null buffer and size 0, vsnprintf returns the length the
// filled-in text needs and writes nothing. For UnknownCommand with "frob" that length is 22
// ("unknown command 'frob'"), so the string is resized to 22 characters and the second call gets
// 23 bytes of room.
std::string FormatCliMessage(CliText text, ...) {
  const char* format = CliMessage(text);
  std::va_list args;
  va_start(args, text);
  std::va_list again;
  // The first vsnprintf consumes args, so the second pass needs its own copy, taken before that
  // call; reusing args would read the arguments from an indeterminate position.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  // args is ended right after its only use, while again stays open for the second pass and is
  // ended after the branch, whichever way it went.
  va_end(args);
  std::string out;
  // A length of zero leaves out empty and skips the second pass. That happens for an empty text,
  // which is what an out-of-range value gives. A negative length, which vsnprintf returns on a
  // formatting error, does the same.
  if (length > 0) {
    out.resize(static_cast<size_t>(length));
    // vsnprintf writes the terminating zero too; a std::string has room for it.
    std::vsnprintf(out.data(), out.size() + 1, format, again);
  }
  va_end(again);
  // The result owns its characters, so callers may keep it past later calls.
  return out;
}

}  // namespace snapsalvage
