#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/found_file.h"
#include "scan/refusal_counts.h"
#include "scan/scan_progress.h"
#include "scan/sector_bitmap.h"
#include "scan/taken_stretches.h"
#include "settings/scan_settings.h"
#include "source/source_device.h"

namespace snapsalvage {

class RescueOutput;
struct DescriptorSearchMemo;
struct PdfEndMemo;
std::shared_ptr<RescueOutput> MakeDiskOutput();
class BackgroundChecks;

// What every carver call sees of the scan that runs it.
struct ScanContext {
  SourceDevice& source;
  const ScanSettings& settings;
  SectorBitmap& bitmap;
  ScanObserver& observer;
  RecoveryView& recoveryView;  // carvers change only its sector line

  uint32_t bytesPerSector;
  uint32_t sectorsPerCluster;  // at least 1
  int32_t phase;               // cluster phase used for recovery, -1 unknown
  int64_t rangeLastSector;     // no carver takes a sector beyond it
  // Where accepted files go (scan/rescued_output.h); never null.
  std::shared_ptr<RescueOutput> output = MakeDiskOutput();
  // Where picture decodes may run beside the scan (scan/background_checks.h);
  // null: they run at once.
  std::shared_ptr<BackgroundChecks> checks = nullptr;

  // The committed files that lie in one stretch each (scan/sector_run.h).
  std::shared_ptr<TakenStretches> stretches = std::make_shared<TakenStretches>();

  // What the last search for a ZIP entry's data descriptor that ran out of
  // bytes learnt of them (carvers/containers/descriptor_search.h), so that
  // the starts before it do not each read them again.
  std::shared_ptr<DescriptorSearchMemo> descriptorSearch = nullptr;
  // The same for the last search for a PDF's end (carvers/containers/pdf.cpp).
  std::shared_ptr<PdfEndMemo> pdfEndSearch = nullptr;

  // Damaged pictures that may lie in pieces, in the order their checks
  // ended, for the reassembly that follows the passes (extended rules).
  std::vector<BrokenPicture> brokenPictures = {};
  // Pictures written reassembled from pieces.
  int32_t reassembledFiles = 0;

  // The format being carved, and what every format gave up so far: a
  // decode that runs later still counts its refusal against its format.
  std::string carving = {};
  RefusalCounts refusals = {};

  int32_t savedFiles = 0;
  // Files written that their decoder found damaged: never counted as rescued.
  int32_t damagedFiles = 0;
  int64_t savedBytes = 0;  // written so far, previews included: the recovery's speed
  // Files a carver accepted but the output folder would not take whole.
  int32_t failedWrites = 0;
  // Output names something else held (a link, a device, a folder): never
  // opened, so never written.
  int32_t namesRefused = 0;
  // Files lost because their decoder crashed or hung, even in a fresh one.
  int32_t decoderFailures = 0;
  // What a check run in this process may spend on one file, besides a
  // second per 64 MiB it reads (scan/check_budget.h).
  int32_t checkSeconds = 10;

  int32_t Read(void* destination, int32_t count, int64_t offset) {
    return ReadSourceCached(source, destination, count, offset, rangeLastSector);
  }
};

}  // namespace snapsalvage
