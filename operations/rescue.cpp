#include "operations/rescue.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "carvers/images/jpeg_reassembly.h"
#include "operations/run_clock.h"
#include "scan/background_checks.h"
#include "scan/output_folder.h"
#include "scan/rescued_output.h"
#include "scan/scan_context.h"
#include "scan/sector_bitmap.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

std::string ScanCheck::Message() const {
  return slot != UiSlot::None ? std::string(UiText(slot)) : fixedText;
}

int64_t ParseSectorNumber(const std::string& text) {
  // Digits only: no sign, no space, which strtoll would pass over.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return -1;
  return value;
}

namespace {

ScanCheck Fail(UiSlot slot, ScanField focus = ScanField::None, const char* fixed = "") {
  ScanCheck check;
  check.ok = false;
  check.slot = slot;
  check.fixedText = fixed;
  check.focus = focus;
  return check;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 when the folder takes a new file, else the errno of the refusal: tried
// before the scan, so that a folder that takes nothing (read-only, no
// permission) is not found out file by file at the end.
int FolderRefusesFiles(const std::string& folder) {
  OutputFolder opened;
  return opened.Open(folder) ? opened.RefusesFiles() : errno;
}

}  // namespace

ScanCheck CheckScanRequest(const ScanRequest& request, SourceDevice& source,
                           ClusterChoices& choices, ScanSettings& settings) {
  settings.typeMask = request.typeMask;
  settings.rules = request.rules;
  if (request.typeMask == 0) return Fail(UiSlot::NoTypeChosen);
  if (!IsDirectory(request.outputFolder))
    return Fail(UiSlot::NoOutputFolder, ScanField::OutputFolder);
  const OutputStorage output = CheckOutputStorage(source, request.outputFolder);
  if (output.onSource) return Fail(UiSlot::OutputOnSource, ScanField::OutputFolder);
  if (const int why = FolderRefusesFiles(request.outputFolder)) {
    ScanCheck check = Fail(UiSlot::None, ScanField::OutputFolder);
    check.fixedText = StatusMessage(StatusText::OutputFolderNotWritable) + request.outputFolder +
                      " (" + std::strerror(why) + ")";
    check.folderNotWritable = true;
    return check;
  }
  if (!output.unknownMount.empty() && !request.acceptUnknownStorage) {
    ScanCheck check = Fail(UiSlot::None, ScanField::OutputFolder);
    check.fixedText = StatusMessage(StatusText::OutputStorageUnknown) + output.unknownMount;
    check.storageUnknown = true;
    return check;
  }
  settings.dateFrom = request.dateFrom;
  if (settings.dateFrom < -2.0)
    return Fail(UiSlot::None, ScanField::DateFrom, StatusMessage(StatusText::BadStartDate));
  settings.dateTo = request.dateTo;
  if (settings.dateTo < -2.0)
    return Fail(UiSlot::None, ScanField::DateTo, StatusMessage(StatusText::BadEndDate));
  // An end before the start would pass no dated photo at all, silently.
  if (settings.dateFrom > settings.dateTo)
    return Fail(UiSlot::None, ScanField::DateTo, StatusMessage(StatusText::DatesInverted));
  settings.includeUndated = request.includeUndated;
  ChooseClusterSize(source, choices, choices.clusterItem, false);
  settings.outputFolder = request.outputFolder;
  if (settings.outputFolder.back() != '/') settings.outputFolder += '/';
  settings.firstSector = ParseSectorNumber(request.firstSectorText);
  settings.lastSector = ParseSectorNumber(request.lastSectorText);
  if (settings.firstSector < 0 || settings.firstSector > settings.lastSector ||
      settings.lastSector > source.active.lastSector)
    return Fail(UiSlot::ScanRangeInvalid);
  return {};
}

int32_t ElectClusterPhase(CandidateList& candidates, uint32_t spc) {
  std::vector<double> votes(spc, 0.0);
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const TypeCodeRole* role = RoleOf(it->code);
    const double weight = role ? role->phaseWeight : 1.0;
    votes[static_cast<size_t>(it->sector % spc)] += weight;
  }
  uint32_t best = 0;
  for (uint32_t i = 1; i < spc; ++i)
    if (votes[i] > votes[best]) best = i;
  std::erase_if(candidates, [&](const Candidate& c) { return c.sector % spc != best; });
  return static_cast<int32_t>(best);
}

int PreviewsBesideRawFiles(const std::vector<RescuedRecord>& files) {
  const auto baseName = [](const std::string& name) { return name.substr(0, name.rfind('.')); };
  std::unordered_set<std::string> others;
  for (const RescuedRecord& file : files)
    if (file.type != "JPG") others.insert(baseName(file.name));
  int previews = 0;
  for (const RescuedRecord& file : files)
    if (file.type == "JPG" && others.contains(baseName(file.name))) ++previews;
  return previews;
}

std::string ScanEndText(const ScanSummary& summary) {
  std::string text = std::string(UiText(UiSlot::RescuedFiles)) + std::to_string(summary.savedFiles);
  if (summary.reassembledFiles > 0)
    text += "\n" + std::string(StatusMessage(StatusText::ReassembledFiles)) +
            std::to_string(summary.reassembledFiles);
  // The count leaves them out, the folder holds them: say so, or the two
  // seem not to agree.
  if (const int previews = PreviewsBesideRawFiles(summary.files))
    text +=
        "\n" + std::string(StatusMessage(StatusText::PreviewsBeside)) + std::to_string(previews);
  if (summary.damagedFiles > 0)
    text += "\n" + std::string(StatusMessage(StatusText::DamagedFiles)) +
            std::to_string(summary.damagedFiles);
  if (summary.failedWrites > 0)
    text +=
        "\n" + std::string(UiText(UiSlot::FilesNotWritten)) + std::to_string(summary.failedWrites);
  if (summary.namesRefused > 0)
    text += "\n" + std::string(StatusMessage(StatusText::NamesRefused)) +
            std::to_string(summary.namesRefused);
  if (summary.decoderFailures > 0)
    text += "\n" + std::string(StatusMessage(StatusText::DecoderFailures)) +
            std::to_string(summary.decoderFailures);
  if (summary.unreadableSectors > 0)
    text += "\n" + std::string(StatusMessage(StatusText::UnreadableSectors)) +
            std::to_string(summary.unreadableSectors);
  if (summary.sourceEndedAt >= 0)
    text += "\n" + std::string(StatusMessage(StatusText::SourceEndedEarly)) +
            std::to_string(summary.sourceEndedAt);
  if (summary.readRetries > 0)
    text += "\n" + std::string(StatusMessage(StatusText::ReadRetries)) +
            std::to_string(summary.readRetries);
  if (summary.filesMayBeAffected > 0)
    text += "\n" + std::string(StatusMessage(StatusText::FilesMayBeAffected)) +
            std::to_string(summary.filesMayBeAffected);
  return text;
}

namespace {

// Often enough to look alive, seldom enough to cost nothing.
constexpr auto kTimingInterval = std::chrono::milliseconds(250);

// A start of a picture type the user chose; the search window counts them.
bool CountsAsFound(FileTypeCode code, uint32_t mask) {
  const FileFormat* format = FormatOf(code);
  return format && (format->typeBit & mask) != 0;
}

class ClassificationPass {
 public:
  ClassificationPass(SourceDevice& source, const ScanSettings& settings, CandidateList& candidates,
                     ScanObserver& observer, ScanControl& control, SearchView& view)
      : source_(source),
        settings_(settings),
        candidates_(candidates),
        observer_(observer),
        control_(control),
        view_(view) {}

  int32_t Run(uint32_t spc, int32_t phase) {
    const int64_t first = settings_.firstSector, last = settings_.lastSector;
    const int64_t total = last - first + 1;
    // With a known phase only the first sector of every cluster is read.
    int64_t step = 1, n = first;
    if (phase >= 0 && spc > 1) {
      step = spc;
      n = first + ((phase - first % spc) % spc + spc) % spc;
    }
    uint8_t quietSectors = 0;
    for (; n <= last && !control_.searchCancelled; n += step) {
      const uint8_t* bytes = ReadSector(n);
      if (!bytes) continue;
      const FileTypeCode code = ClassifySector(bytes, settings_.rules);
      if (code != kNoType) {
        candidates_.push_back({n, code});
        if (CountsAsFound(code, settings_.typeMask)) ++found_;
        Display(n, first, total);
      } else if (++quietSectors == 0) {
        Display(n, first, total);
      }
    }
    return found_;
  }

 private:
  // The sector's bytes, straight from the read-ahead window (no copy: this
  // loop must keep pace with reading), or null when it cannot be read.
  const uint8_t* ReadSector(int64_t n) {
    const int32_t s = static_cast<int32_t>(source_.active.bytesPerSector);
    const int64_t offset = n * s;
    if (const uint8_t* cached = PeekSourceCached(source_, s, offset, settings_.lastSector))
      return cached;
    // Past the end of a source that shrank there is nothing left to read.
    if (source_.trouble.endedAt >= 0 && n >= source_.trouble.endedAt) return nullptr;
    // The read-ahead failed around a damaged sector: this one may still read.
    if (SeekSource(source_, offset, 0) == offset && ReadDirect(source_, sector_.data(), s))
      return sector_.data();
    return nullptr;
  }

  void Display(int64_t n, int64_t first, int64_t total) {
    view_.sector = std::string(UiText(UiSlot::SearchSector)) + std::to_string(n);
    view_.percent = std::string(UiText(UiSlot::SearchPercent)) + PercentText(n - first, total);
    view_.third = std::string(UiText(UiSlot::SearchFound)) + std::to_string(found_);
    const auto now = RunClock::Clock::now();
    if (now - timingShown_ >= kTimingInterval) {
      timingShown_ = now;
      view_.timing = clock_.Line(static_cast<double>(n - first) / static_cast<double>(total),
                                 (n - first) * source_.active.bytesPerSector, now);
    }
    observer_.SearchChanged(view_);
    observer_.ProcessPendingEvents();
  }

  SourceDevice& source_;
  const ScanSettings& settings_;
  CandidateList& candidates_;
  ScanObserver& observer_;
  ScanControl& control_;
  SearchView& view_;
  std::array<uint8_t, 4096> sector_{};
  int32_t found_ = 0;
  RunClock clock_;
  RunClock::Clock::time_point timingShown_{};
};

// Holds the driver between candidates while paused; false once Stop was asked.
bool KeepRunning(ScanObserver& observer, ScanControl& control, RunClock& clock) {
  for (;;) {
    observer.ProcessPendingEvents();
    clock.SetPaused(control.runState == RunState::Paused);
    if (control.runState == RunState::StopRequested) return false;
    if (control.runState == RunState::Running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The rest of a FAT directory's cluster is no place for a file to start or run.
void ReserveDirectoryCluster(ScanContext& context, Candidate& entry) {
  const int64_t spc = context.sectorsPerCluster;
  do {
    context.bitmap.MarkSector(entry.sector);
    ++entry.sector;
  } while ((entry.sector - context.phase) % spc != 0);
}

// Runs the carver of the candidate's code when it belongs to this pass, and
// counts what it gave up against its format.
void Carve(ScanContext& context, const Candidate& entry, CarvePass pass) {
  const TypeCodeRole* role = RoleOf(entry.code);
  if (!role || role->pass != pass || !role->carve) return;
  if (!Includes(context.settings.rules, role->carvedFrom)) return;
  context.carving = FormatOf(entry.code)->name;
  const CarveResult result = role->carve(context, entry.sector * context.bytesPerSector);
  context.refusals.Add(context.carving, result.refusal);
}

// How far the recovery is: `done` of `total` candidate visits, the first
// pass's and those of the second pass that carve.
struct RecoveryShare {
  int64_t done = 0;
  int64_t total = 0;
};

void UpdateRecovery(ScanContext& context, const CandidateList& candidates, size_t idx,
                    bool sectorLine, const RecoveryShare& share, const RunClock& clock) {
  if (context.checks) context.checks->Collect();
  RecoveryView& view = context.recoveryView;
  view.success = std::string(UiText(UiSlot::RescueSuccesses)) + std::to_string(context.savedFiles);
  view.progress = std::string(UiText(UiSlot::RescueProgress)) +
                  std::to_string(share.done * 100 / std::max<int64_t>(share.total, 1)) + "%";
  if (sectorLine)
    view.sector =
        std::string(UiText(UiSlot::ProgressSector)) + std::to_string(candidates[idx].sector);
  view.timing = clock.Line(
      static_cast<double>(share.done) / static_cast<double>(std::max<int64_t>(share.total, 1)),
      context.savedBytes);
  context.observer.RecoveryChanged(view);
  context.observer.ProcessPendingEvents();
}

// Byte ranges [first, second) of the source where a read failed, in order.
std::vector<std::pair<int64_t, int64_t>> TroubledPlaces(const SourceDevice& source) {
  std::vector<std::pair<int64_t, int64_t>> places;
  const int64_t piece = source.retries->pieceBytes, s = source.active.bytesPerSector;
  for (const int64_t at : source.retries->troubledPieces) places.push_back({at, at + piece});
  for (const int64_t sector : source.trouble.unreadable)
    places.push_back({sector * s, sector * s + s});
  if (source.trouble.endedAt >= 0) places.push_back({source.trouble.endedAt * s, INT64_MAX});
  std::sort(places.begin(), places.end());
  // Merged, so that their ends rise as their starts do.
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& place : places) {
    if (!merged.empty() && place.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, place.second);
    else
      merged.push_back(place);
  }
  return merged;
}

// Files with a byte on a place where a read failed: even a retry that
// delivered came through a failing drive, and a lost sector leaves a hole.
int64_t FilesMeetingReadTrouble(const SourceDevice& source,
                                const std::vector<RescuedRecord>& files) {
  const auto places = TroubledPlaces(source);
  int64_t met = 0;
  for (const RescuedRecord& file : files) {
    const bool touched = std::any_of(file.runs.begin(), file.runs.end(), [&](const ByteRun& run) {
      const int64_t end = run.imageOffset + run.length;
      // The first place that ends after the run begins.
      auto it = std::lower_bound(
          places.begin(), places.end(), run.imageOffset,
          [](const std::pair<int64_t, int64_t>& place, int64_t at) { return place.second <= at; });
      return it != places.end() && it->first < end;
    });
    met += touched ? 1 : 0;
  }
  return met;
}

// Starts given up because their first sector could not be read: files the
// damage may have cost.
int64_t StartsGivenUpUnread(const RefusalCounts& refusals) {
  int64_t starts = 0;
  for (const auto& [format, counts] : refusals.ByFormat())
    starts += counts[static_cast<size_t>(Refusal::Unreadable)];
  return starts;
}

}  // namespace

ScanSummary RunScan(SourceDevice& source, const ScanSettings& settings, CandidateList& candidates,
                    ScanObserver& observer, ScanControl& control) {
  ScanSummary summary;
  summary.started = std::chrono::system_clock::now();
  source.trouble = {};
  source.retries->Clear();
  // Files a killed run was writing never took their names; nothing else
  // refers to them.
  if (OutputFolder folder; folder.Open(settings.outputFolder)) folder.RemoveLeftovers();
  const VolumeGeometry& geometry = source.active;
  const uint32_t spc = geometry.sectorsPerCluster > 1 ? geometry.sectorsPerCluster : 1;
  SectorBitmap bitmap(geometry.lastSector);

  SearchView search;
  search.caption = UiText(UiSlot::SearchCaption);
  search.source = std::string(UiText(UiSlot::SourceName)) + source.displayName;
  search.sector = std::string(UiText(UiSlot::SearchSector)) + "0";
  search.percent = std::string(UiText(UiSlot::SearchPercent)) + "0";
  search.button = UiText(UiSlot::CancelButton);
  observer.SearchShown(search);
  candidates.clear();
  observer.ProcessPendingEvents();
  control.searchCancelled = false;
  ClassificationPass pass(source, settings, candidates, observer, control, search);
  summary.found = pass.Run(spc, geometry.clusterPhase);
  control.searchCancelled = true;
  observer.SearchClosed();

  int32_t phase = geometry.clusterPhase;
  if (phase == -1 && spc > 1) phase = ElectClusterPhase(candidates, spc);
  summary.phaseUsed = phase;
  summary.candidates = candidates.size();

  RecoveryView recovery;
  recovery.caption = UiText(UiSlot::RescueCaption);
  recovery.source = std::string(UiText(UiSlot::SourceName)) + source.displayName;
  recovery.success = UiText(UiSlot::RescueSuccesses);
  recovery.progress = UiText(UiSlot::RescueProgress);
  recovery.sector = UiText(UiSlot::ProgressSector);
  recovery.pause = UiText(UiSlot::PauseButton);
  recovery.stop = UiText(UiSlot::StopButton);
  observer.RecoveryShown(recovery);
  // A stop asked for during the search (Ctrl-C) holds for the recovery too,
  // and the summary says so even when the search had found nothing.
  if (control.runState != RunState::StopRequested) control.runState = RunState::Running;

  ScanContext context{source,   settings, bitmap,
                      observer, recovery, geometry.bytesPerSector,
                      spc,      phase,    settings.lastSector};
  if (settings.reportOnly) context.output = MakeRecordingOutput();
  context.checks = MakeBackgroundChecks();
  if (context.checks) context.output->HashInBackground();
  // The weakest evidence (a second-pass code) gets only the sectors that
  // every other file left.
  RunClock clock;
  // One percentage over both passes: a second pass that began again at 0 %
  // while the count of rescued files still rose read as no progress at all.
  RecoveryShare share{0, static_cast<int64_t>(candidates.size())};
  for (const Candidate& candidate : candidates)
    if (const TypeCodeRole* role = RoleOf(candidate.code); role && role->pass == CarvePass::Second)
      ++share.total;
  for (const CarvePass pass : {CarvePass::First, CarvePass::Second}) {
    for (size_t idx = candidates.size(); idx-- > 0;) {
      if (!KeepRunning(observer, control, clock)) break;
      if (pass == CarvePass::First && candidates[idx].code == FatDirectory)
        ReserveDirectoryCluster(context, candidates[idx]);
      Carve(context, candidates[idx], pass);
      const TypeCodeRole* role = RoleOf(candidates[idx].code);
      if (pass == CarvePass::First || (role && role->pass == CarvePass::Second)) ++share.done;
      UpdateRecovery(context, candidates, idx, pass == CarvePass::First, share, clock);
    }
  }
  // Pictures found before a Stop are still judged and written.
  if (context.checks) context.checks->Finish();
  summary.stopped = control.runState == RunState::StopRequested;
  // Every file in one piece has its sectors now: what is left may hold the
  // pieces of the pictures found broken. After a Stop they are written as
  // found, without the search.
  ReassembleBrokenPictures(context, !summary.stopped);
  summary.savedFiles = context.savedFiles;
  summary.damagedFiles = context.damagedFiles;
  summary.reassembledFiles = context.reassembledFiles;
  summary.failedWrites = context.failedWrites;
  summary.namesRefused = context.namesRefused;
  summary.decoderFailures = context.decoderFailures;
  summary.refusals = context.refusals;
  summary.unreadableSectors = source.trouble.UnreadableCount();
  summary.sourceEndedAt = source.trouble.endedAt;
  summary.readRetries = source.retries->retriedReads;
  summary.files = context.output->TakeRecords();
  // Checks finish in their own time: keep the list in one order whatever it was.
  SortByPlace(summary.files);
  if (summary.ReadTroubleMet())
    summary.filesMayBeAffected =
        FilesMeetingReadTrouble(source, summary.files) + StartsGivenUpUnread(summary.refusals);
  summary.ended = std::chrono::system_clock::now();
  observer.RecoveryClosed();
  return summary;
}

}  // namespace snapsalvage
