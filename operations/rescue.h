#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/file_type_code.h"
#include "scan/refusal_counts.h"
#include "scan/rescued_output.h"
#include "scan/scan_progress.h"
#include "settings/scan_settings.h"
#include "source/cluster_choices.h"
#include "source/source_device.h"
#include "texts/ui_slot.h"

namespace snapsalvage {

struct Candidate {
  int64_t sector;
  FileTypeCode code;
};
static_assert(sizeof(Candidate) == 16, "a candidate costs 16 bytes");

// Appended in increasing sector order, processed from the last to the first.
using CandidateList = std::vector<Candidate>;

// The user's choices as the front end read them from its fields. The date
// fields are already converted, since each front end has its own date format:
// -1.0 for an empty start, 99999.0 for an empty end, kBadDate for a text that
// does not convert.
struct ScanRequest {
  uint32_t typeMask = kTypeJpeg | kTypeRaw;
  std::string outputFolder;
  double dateFrom = kDefaultDateFrom;
  double dateTo = kDefaultDateTo;
  bool includeUndated = true;
  std::string firstSectorText;
  std::string lastSectorText;
  RuleSet rules = RuleSet::Classic;
  // The user said to go on into a folder whose storage cannot be told.
  bool acceptUnknownStorage = false;
};

enum class ScanField { None, OutputFolder, DateFrom, DateTo };

// A failed check: its message (a text slot, or a fixed text outside the
// table) and the field that gets the focus.
struct ScanCheck {
  bool ok = true;
  UiSlot slot = UiSlot::None;
  std::string fixedText;
  ScanField focus = ScanField::None;
  // The output folder's storage cannot be told: the user may still say to
  // go on (ScanRequest::acceptUnknownStorage).
  bool storageUnknown = false;
  // The output folder would not take a file (read-only, no permission).
  bool folderNotWritable = false;
  std::string Message() const;
};

// Checks the choices in order and stores them into settings; the sectors per
// cluster are recomputed from the selected cluster size (the phase stays).
ScanCheck CheckScanRequest(const ScanRequest& request, SourceDevice& source,
                           ClusterChoices& choices, ScanSettings& settings);

// Parses a typed number of plain decimal digits that fits 63 bits; -1 for
// anything else (a sign, a space, a negative number).
int64_t ParseSectorNumber(const std::string& text);

struct ScanSummary {
  int32_t savedFiles = 0;
  int32_t damagedFiles = 0;      // written, but found damaged by their decoder
  int32_t reassembledFiles = 0;  // of the saved files, those rebuilt from pieces
  int32_t failedWrites = 0;      // accepted files the output folder did not take
  int32_t namesRefused = 0;      // of those, names something else held
  int32_t decoderFailures = 0;   // files lost to decoders that crashed or hung
  RefusalCounts refusals;        // candidates given up, by format and reason
  int32_t found = 0;             // candidates of ticked image types
  size_t candidates = 0;         // entries after the phase vote
  int32_t phaseUsed = -1;
  bool stopped = false;  // Stop ended the recovery passes early
  // Sectors that could not be read, and the first sector missing from a
  // source that ended before its opened length (-1: it did not).
  int64_t unreadableSectors = 0;
  int64_t sourceEndedAt = -1;
  // Reads that failed and then succeeded when tried again, and the files
  // whose sectors met a failed read (retried or not).
  int64_t readRetries = 0;
  int64_t filesMayBeAffected = 0;
  bool ReadTroubleMet() const {
    return unreadableSectors > 0 || sourceEndedAt >= 0 || readRetries > 0;
  }
  // Every file written (or, with reportOnly, that would have been), in the
  // order of their places on the source (SortByPlace).
  std::vector<RescuedRecord> files;
  std::chrono::system_clock::time_point started, ended;
};

// The whole rescue after the checks passed: the classification pass, the
// phase vote and both recovery passes.
ScanSummary RunScan(SourceDevice& source, const ScanSettings& settings, CandidateList& candidates,
                    ScanObserver& observer, ScanControl& control);

// The phase the candidates elect; entries off that phase are deleted.
int32_t ElectClusterPhase(CandidateList& candidates, uint32_t sectorsPerCluster);

// The final message: "Rescued file " and the count, then a line each for
// damaged files, files that could not be written, unreadable sectors and a source that
// ended early, when there were any.
std::string ScanEndText(const ScanSummary& summary);

// The JPEG previews the raw carvers wrote beside their files (same base
// name, ".JPG"): in the folder and the list, not in the count of rescued
// files.
int PreviewsBesideRawFiles(const std::vector<RescuedRecord>& files);

}  // namespace snapsalvage
