/*
 * Claims device sectors for one carved file in file order, marking each in the context's bitmap as
 * it is taken. Begin takes and reads the first sector; every later sector comes through
 * NextFreeSector, which skips marked sectors except where TakeOverAt lets the run absorb an
 * earlier one-stretch file, and Take, which marks it unless it continues such a take-over. Bytes
 * go into a window that starts at file offset windowBase_; sectors taken unread are listed in
 * unread_ until Materialise reads them, and DiscardBefore slides the window on. The destructor
 * gives a holding run's sectors back, while a committed run marks the rest of its last cluster and
 * records its stretch for later runs.
 */
#include "scan/sector_run.h"

#include <algorithm>
#include <string>

#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {
constexpr size_t kWindowGrowth = 1048576;  // grow by 1 MiB, never sector by sector
// With 512-byte sectors, a Checked load drops the window once it holds 102400 bytes.
constexpr int64_t kCheckedWindowSectors = 200;
}  // namespace

// deviceOffset_ is where the next free sector is sought; Begin moves it one sector past
// startOffset_.
SectorRun::SectorRun(ScanContext& context, int64_t startOffset)
    : context_(context),
      startOffset_(startOffset),
      bytesPerSector_(context.bytesPerSector),
      deviceOffset_(startOffset) {}

// Idle and Released runs touch nothing. The tail is marked first because RecordStretch reads the
// deviceOffset_ it leaves.
SectorRun::~SectorRun() {
  if (state_ == State::Holding) {
    Release();
  } else if (state_ == State::Committed) {
    MarkTailOfLastCluster();
    RecordStretch();
  }
}

// A file in one stretch may turn out to lie inside a later walk's file.
void SectorRun::RecordStretch() {
  // A fragmented file is not recorded: take-over looks files up by their first sector and assumes
  // one stretch.
  if (sectors_.empty() || !sectors_.Contiguous()) return;
  const int64_t first = sectors_.front();
  const int64_t lastContent = sectors_.back();
  // Content in sectors 100..104 with the tail marked up to deviceOffset_ = 108*S gives lastMarked
  // 107; the max keeps lastMarked >= lastContent when deviceOffset_ lies behind.
  const int64_t lastMarked = std::max(lastContent, deviceOffset_ / bytesPerSector_ - 1);
  context_.stretches->Record(first, {lastContent, lastMarked});
}

void SectorRun::AllowInnerFile(int64_t at, int64_t length) {
  // Only a sector-aligned offset can be where a taken-over sector lands; a second record at the
  // same offset keeps the longer length.
  if (at < 0 || length <= 0 || at % bytesPerSector_ != 0) return;
  int64_t& known = innerRecords_[at];
  known = std::max(known, length);
}

void SectorRun::AllowInnerFilesBefore(int64_t end) {
  innerBefore_ = std::max(innerBefore_, end);
}

bool SectorRun::IsTakenOver(int64_t sector) const {
  for (const TakenOverStretch& s : takenOver_)
    if (sector >= s.first && sector <= s.last) return true;
  return false;
}

bool SectorRun::TakeOverAt(int64_t sector) {
  if (ContinuesTakeOver(sector)) return true;
  // ContinuesTakeOver is checked before this because a stretch already begun must be followed to
  // its end.
  if (takeOverForbidden_ || (innerRecords_.empty() && innerBefore_ == 0)) return false;
  const auto stretch = context_.stretches->StartingAt(sector);
  if (!stretch) return false;
  // Where the sector would stand in this file, and how far this file's
  // structure vouches for from there.
  const int64_t at = static_cast<int64_t>(sectors_.size()) * bytesPerSector_;
  int64_t end = innerBefore_;
  if (const auto record = innerRecords_.find(at); record != innerRecords_.end())
    end = std::max(end, at + record->second);
  // With S = 512, at = 4096 and a record of 1000 bytes there, end = 5096 and vouched = 2, so the
  // earlier file's content must fit in 2 sectors.
  const int64_t vouched = (end - at + bytesPerSector_ - 1) / bytesPerSector_;  // sectors
  const int64_t content = stretch->lastContent - sector + 1;
  if (content > vouched) return false;
  // The next Take sees this sector as continuing the take-over and neither marks it again nor
  // counts it as this run's own.
  takeOverNext_ = sector;
  // The rest of its last cluster held no file: inside this one, it is this
  // file's own content.
  takeOverLast_ = stretch->lastMarked;
  takenOver_.push_back({sector, takeOverLast_, at, content});
  return true;
}

bool SectorRun::ReadBefore(const TakenOverStretch& stretch, void* destination, int32_t count) {
  // fileOffset is a whole number of sectors and at least one, since Begin took sector 0; `before`
  // is the file sector just ahead of the stretch.
  const size_t before = static_cast<size_t>(stretch.fileOffset / bytesPerSector_) - 1;
  if (count > bytesPerSector_ || before >= sectors_.size()) return false;
  // Reads the last `count` bytes of that sector: S = 512, count = 8, device sector 900 reads from
  // 901*512-8.
  return context_.Read(destination, count, (sectors_[before] + 1) * bytesPerSector_ - count) == 0;
}

bool SectorRun::TookOverAt(int64_t fileOffset) const {
  for (const TakenOverStretch& s : takenOver_)
    if (s.fileOffset == fileOffset) return true;
  return false;
}

bool SectorRun::TakeOverProven() const {
  for (const TakenOverStretch& s : takenOver_) {
    const auto record = innerRecords_.find(s.fileOffset);
    // Only a record at exactly this offset proves a stretch; innerBefore_ alone never does, and
    // the record must round up to at least `content` sectors.
    if (record == innerRecords_.end() ||
        (record->second + bytesPerSector_ - 1) / bytesPerSector_ < s.content)
      return false;
  }
  return true;
}

bool SectorRun::Begin() {
  const int64_t first = startOffset_ / bytesPerSector_;
  if (context_.bitmap.IsSectorMarked(first)) {
    beginRefusal_ = Refusal::FirstSectorTaken;
    return false;
  }
  // Holding is set before the read so that a failed read still has the destructor unmark the first
  // sector.
  state_ = State::Holding;
  Take(first);
  window_.resize(static_cast<size_t>(bytesPerSector_));
  if (context_.Read(window_.data(), static_cast<int32_t>(bytesPerSector_), startOffset_) != 0) {
    beginRefusal_ = Refusal::Unreadable;
    return false;
  }
  filled_ = static_cast<int32_t>(bytesPerSector_);
  deviceOffset_ = startOffset_ + bytesPerSector_;
  return true;
}

void SectorRun::Take(int64_t sector) {
  sectors_.push_back(sector);
  // A sector taken over stays the earlier file's too: it is not marked
  // again, and never unmarked by this run.
  if (ContinuesTakeOver(sector)) {
    ++takeOverNext_;
    return;
  }
  context_.bitmap.MarkSector(sector);
}

bool SectorRun::NextFreeSector(int64_t& sector) {
  sector = deviceOffset_ / bytesPerSector_;
  // TakeOverAt is tried only on marked sectors and, when it agrees, sets takeOverNext_ so Take
  // follows that stretch.
  while (sector <= context_.rangeLastSector && context_.bitmap.IsSectorMarked(sector) &&
         !TakeOverAt(sector)) {
    deviceOffset_ += bytesPerSector_;
    sector = deviceOffset_ / bytesPerSector_;
  }
  return sector <= context_.rangeLastSector;
}

bool SectorRun::LoadSector(bool reportProgress) {
  return AppendSector(true, reportProgress);
}

bool SectorRun::AppendSector(bool read, bool reportProgress) {
  int64_t sector = 0;
  if (!NextFreeSector(sector)) return false;
  Take(sector);
  // The window stays below 2 GiB: every carver caps its file far lower.
  if (window_.size() < static_cast<size_t>(filled_) + static_cast<size_t>(bytesPerSector_))
    window_.resize(static_cast<size_t>(filled_) + kWindowGrowth);
  if (read) {
    if (context_.Read(window_.data() + filled_, static_cast<int32_t>(bytesPerSector_),
                      deviceOffset_) != 0)
      return false;
  } else {
    // A new unread sector extends the last entry only when it follows it both in the file and on
    // the device; otherwise it starts an entry.
    const int64_t index = (windowBase_ + filled_) / bytesPerSector_;
    if (!unread_.empty() && unread_.back().End() == index &&
        unread_.back().sector + unread_.back().count == sector)
      ++unread_.back().count;
    else
      unread_.push_back({index, sector, 1});
  }
  deviceOffset_ += bytesPerSector_;
  filled_ += static_cast<int32_t>(bytesPerSector_);
  // Every 200 sectors the file holds, read or not, whatever the window kept.
  if (reportProgress && sectors_.size() % 200 == 0) ReportProgress();
  return true;
}

void SectorRun::ReportProgress() {
  context_.recoveryView.sector = std::string(UiText(UiSlot::ProgressSector)) +
                                 std::to_string(startOffset_ / bytesPerSector_) + ", " +
                                 std::to_string(deviceOffset_ / bytesPerSector_);
  context_.observer.RecoveryChanged(context_.recoveryView);
  context_.observer.ProcessPendingEvents();
}

bool SectorRun::Materialise(int64_t from, int64_t to) {
  // from and to are window offsets, counted from windowBase_.
  if (from < 0 || to > filled_) return false;
  const int64_t base = windowBase_ / bytesPerSector_;
  const int64_t first = base + from / bytesPerSector_;
  const int64_t end = base + (to + bytesPerSector_ - 1) / bytesPerSector_;
  // unread_ stays sorted by index without overlaps, so the stretches touching [first, end) are one
  // contiguous range.
  const auto lo = std::partition_point(unread_.begin(), unread_.end(),
                                       [&](const UnreadStretch& u) { return u.End() <= first; });
  const auto hi = std::partition_point(lo, unread_.end(),
                                       [&](const UnreadStretch& u) { return u.index < end; });
  // Stretches partly read keep what is left of them on either side; a read
  // that fails keeps the sectors from it on unread, as before the call.
  std::vector<UnreadStretch> left;
  bool sound = true;
  for (auto stretch = lo; stretch != hi; ++stretch) {
    if (!sound) {
      left.push_back(*stretch);
      continue;
    }
    const int64_t a = std::max(stretch->index, first);
    const int64_t b = std::min(stretch->End(), end);
    if (a > stretch->index) left.push_back({stretch->index, stretch->sector, a - stretch->index});
    int64_t i = a;
    for (; i < b; ++i) {
      if (context_.Read(window_.data() + (i - base) * bytesPerSector_,
                        static_cast<int32_t>(bytesPerSector_),
                        (stretch->sector + (i - stretch->index)) * bytesPerSector_) != 0) {
        sound = false;
        break;
      }
    }
    if (i < stretch->End())
      left.push_back({i, stretch->sector + (i - stretch->index), stretch->End() - i});
  }
  // Splicing the remainders where the range was keeps unread_ sorted.
  unread_.insert(unread_.erase(lo, hi), left.begin(), left.end());
  return sound;
}

void SectorRun::DiscardBefore(int64_t fileOffset) {
  const int64_t sectors =
      std::min<int64_t>((fileOffset - windowBase_) / bytesPerSector_, filled_ / bytesPerSector_);
  if (sectors <= 0) return;
  const int64_t bytes = sectors * bytesPerSector_;
  std::copy(window_.begin() + bytes, window_.begin() + filled_, window_.begin());
  filled_ -= static_cast<int32_t>(bytes);
  windowBase_ += bytes;
  // What is left unread before the new window start is never read now.
  const int64_t base = windowBase_ / bytesPerSector_;
  unread_.erase(unread_.begin(),
                std::partition_point(unread_.begin(), unread_.end(),
                                     [&](const UnreadStretch& u) { return u.End() <= base; }));
  // A stretch that straddles the new base keeps only its part from base on.
  if (!unread_.empty() && unread_.front().index < base) {
    const int64_t cut = base - unread_.front().index;
    unread_.front() = {base, unread_.front().sector + cut, unread_.front().count - cut};
  }
  // A long walk keeps only what it still needs resident.
  window_.Forget(static_cast<size_t>(filled_));
}

bool SectorRun::SkipSector(bool reportProgress) {
  int64_t sector = 0;
  if (!NextFreeSector(sector)) return false;
  Take(sector);
  deviceOffset_ += bytesPerSector_;
  if (reportProgress && sectors_.size() % 200 == 0) ReportProgress();
  return true;
}

int64_t SectorRun::TakeStatedLength(int64_t stated, StatedBytes bytes) {
  // Counts the sectors already held, first one included: stated 1300 with S 512 and one sector
  // held loads two more, taken 1536, returning 1300.
  int64_t taken = static_cast<int64_t>(sectors_.size()) * bytesPerSector_;
  while (taken < stated) {
    int64_t next = 0;
    // A peek, so the range's end ends the loop quietly; the load below then finds the same sector
    // again.
    if (!NextFreeSector(next)) break;
    if (bytes == StatedBytes::Unread) {
      if (!SkipSector(true)) break;
    } else {
      // The peek found a sector, so a failed load here means it could not be read.
      if (!LoadSector(true)) return -1;
      // The file is read again when it is written: the window need not
      // hold it (the progress line counts window sectors, every 200).
      if (bytes == StatedBytes::Checked && filled_ >= kCheckedWindowSectors * bytesPerSector_)
        DiscardBefore(windowBase_ + filled_);
    }
    taken += bytesPerSector_;
  }
  return std::min(stated, taken);
}

void SectorRun::TrimRun(int64_t length) {
  // Rounds up: length 1300 with S 512 keeps 3 sectors.
  const size_t keep = static_cast<size_t>((length + bytesPerSector_ - 1) / bytesPerSector_);
  while (sectors_.size() > keep) {
    if (!IsTakenOver(sectors_.back())) context_.bitmap.UnmarkSector(sectors_.back());
    // Moving deviceOffset_ back lets the next load and the cluster tail start at the freed sector.
    deviceOffset_ = sectors_.back() * bytesPerSector_;
    sectors_.pop_back();
  }
}

void SectorRun::Commit() {
  // An Idle or Released run cannot become committed.
  if (state_ == State::Holding) state_ = State::Committed;
}

void SectorRun::Release() {
  // Sectors taken over stay marked: they remain the earlier file's.
  for (const int64_t sector : sectors_)
    if (!IsTakenOver(sector)) context_.bitmap.UnmarkSector(sector);
  sectors_.clear();
  state_ = State::Released;
}

void SectorRun::MarkTailOfLastCluster() {
  const int64_t spc = context_.sectorsPerCluster;
  if (spc <= 1) return;
  // A negative difference (a file before the phase sector) ends at once.
  while ((deviceOffset_ / bytesPerSector_ - context_.phase) % spc > 0) {
    context_.bitmap.MarkSector(deviceOffset_ / bytesPerSector_);
    deviceOffset_ += bytesPerSector_;
  }
}

}  // namespace snapsalvage
