#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "operations/rescue.h"
#include "scan/rescued_output.h"
#include "settings/scan_settings.h"
#include "source/source_device.h"

namespace snapsalvage {

// Written beside the rescued files, whose names (eight letters, a dot, an
// extension) they cannot take.
inline constexpr const char* kReportXmlName = "snapsalvage-report.xml";
inline constexpr const char* kReportCsvName = "snapsalvage-report.csv";

// Everything the report of one rescue states.
struct RescueReport {
  std::string program;  // UiSlot::ProgramTitle without its version
  std::string version;
  std::string source;  // as opened
  // The source's file, when it is one: the report never replaces it.
  bool sourceIsFile = false;
  dev_t sourceDevice{};
  ino_t sourceInode{};
  std::string fileSystem;
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 1;
  int32_t clusterPhase = -1;  // the phase the scan used
  int64_t firstSector = 0;    // the scan range, inclusive
  int64_t lastSector = 0;
  std::string outputFolder;
  bool reportOnly = false;
  bool stopped = false;
  // Under the extended rules the reports name them and give every file its
  // verdict; under the classic rules they stay as they always were.
  RuleSet rules = RuleSet::Classic;
  int32_t failedWrites = 0;
  int64_t unreadableSectors = 0;
  int64_t sourceEndedAt = -1;  // first sector missing from a source that shrank
  // Given only when they happened, so that a run without them reports as
  // runs always did.
  int64_t readRetries = 0;
  int64_t filesMayBeAffected = 0;
  int32_t namesRefused = 0;
  int32_t decoderFailures = 0;
  int32_t damagedFiles = 0;      // written, but found damaged by their decoder
  int32_t reassembledFiles = 0;  // rebuilt from pieces that lay apart
  std::chrono::system_clock::time_point started, ended;
  // The starts each format gave up, and why: in the XML under the extended
  // rules, whose decoders can crash or hang on a file.
  RefusalCounts refusals;
  std::vector<RescuedRecord> files;  // in the order of their first byte on the source
};

RescueReport MakeRescueReport(const ScanSummary& summary, const SourceDevice& source,
                              const ScanSettings& settings);

// "decoded" or "structure", as the reports spell a verdict.
const char* VerdictName(Verdict verdict);
// A refusal as the XML report spells it ("decoder_failed").
const char* RefusalName(Refusal why);

// The report as Digital Forensics XML: one fileobject per file with its
// byte runs and SHA-256, the run's own facts in the snapsalvage namespace.
std::string RescueReportXml(const RescueReport& report);
// One row per file: name, type, first sector, size, sha256, shooting time,
// fragments; a header row first.
std::string RescueReportCsv(const RescueReport& report);

// Writes both files into the output folder, each replaced whole or not at
// all, and never over the source: each goes to a temporary name in the
// folder, reaches the disk, then takes its real name. On failure returns
// false, names the file that failed and why, and leaves no partial report.
bool WriteRescueReport(const RescueReport& report, std::string& failedPath, std::string& reason);

// Per type (extension): files and bytes, then a total line, as a text table.
std::string ReportSummaryTable(const RescueReport& report);

// Per format, how many starts its carver gave up and why ("JPEG: 412 starts
// refused: 380 thumbnails released, 30 undecodable, ..."); empty when none
// was.
std::string RefusalTable(const RefusalCounts& refusals);

// "YYYY-MM-DDTHH:MM:SS" of a shooting time (no zone: cameras keep local
// time); "" when there is none or it cannot be shown.
std::string ShootingTimeText(double dateTime, char separator = 'T');

}  // namespace snapsalvage
