#include "carvers/containers/descriptor_search.h"

#include <algorithm>

namespace snapsalvage {

namespace {

// How far before its first sector a memo answers for data starts: a local
// header's data begins within its own sector, and the next start the scan
// tries lies a few sectors before the last one. A search that joins a memo
// keeps only the positions that memo kept, so its own memo reaches as much
// less far as it read before joining; one that reaches nowhere is dropped,
// and the next search that runs out reads afresh.
constexpr int64_t kReach = int64_t{16} << 20;
// Data that states sizes at nearly every byte (a pattern crafted for it)
// is not worth remembering: past this many positions the memo is dropped
// and each search reads for itself.
constexpr size_t kMostEndings = size_t{1} << 16;

}  // namespace

int64_t DescriptorRecall::OthersMarked() const {
  return run_.Context().bitmap.MarkedCount() - static_cast<int64_t>(run_.Sectors().size());
}

void DescriptorRecall::Loaded(int64_t at) {
  if (state_ == State::Done) return;
  const int64_t sector = run_.Sectors().back();
  if (firstSector_ < 0) {
    firstSector_ = sector;
    noteFrom_ = at;
  }
  if (state_ != State::Reading) return;
  ScanContext& context = run_.Context();
  const std::shared_ptr<DescriptorSearchMemo>& memo = context.descriptorSearch;
  if (!memo || memo->firstSector != sector || memo->stored != stored_ ||
      memo->rangeLastSector != context.rangeLastSector || !run_.TakenOver().empty() ||
      memo->othersMarked != OthersMarked() || at - dataStart_ > memo->reach ||
      at - dataStart_ + memo->length > mostLength_)
    return;
  // The same bytes follow as followed the search the memo holds.
  joined_ = memo;
  state_ = State::Joined;
  limit_ = at;
  noteTo_ = std::min(noteTo_, at);
}

void DescriptorRecall::Keep(int64_t at, const uint8_t* p) {
  const bool signature = Le32(p) == kDataDescriptor;
  const auto keep = [&](uint64_t size) {
    // The data start it points at lies at most kReach before the first
    // sector's bytes.
    const int64_t past = at - noteFrom_;
    if (size < static_cast<uint64_t>(past) || size > static_cast<uint64_t>(past + kReach)) return;
    endings_.push_back({at - static_cast<int64_t>(size), at});
  };
  if (stored_) {
    if (Le32(p + 4) == Le32(p + 8)) keep(Le32(p + 4));
    if (Le64(p + 4) == Le64(p + 12)) keep(Le64(p + 4));
    if (signature && Le32(p + 8) == Le32(p + 12)) keep(Le32(p + 8));
    if (signature && Le64(p + 8) == Le64(p + 16)) keep(Le64(p + 8));
  } else {
    keep(Le32(p + 8));
    keep(Le64(p + 8));
  }
  if (endings_.size() > kMostEndings) {
    overflowed_ = true;
    noteTo_ = noteFrom_;
    endings_.clear();
  }
}

bool DescriptorRecall::Resume() {
  if (state_ == State::Joined) {
    const int64_t end = limit_ + joined_->length;
    const auto found = joined_->lastEnding.find(end - dataStart_);
    if (found != joined_->lastEnding.end()) {
      // Read on as ever, past the last position that may end this data.
      limit_ = end - found->second + 1;
      state_ = State::ReadingOn;
      return true;
    }
  }
  if (state_ == State::Joined || state_ == State::ReadingOn)
    Learn(noteTo_ + joined_->length, joined_.get());
  state_ = State::Done;
  return false;
}

void DescriptorRecall::RanOut(int64_t end) {
  if (state_ == State::Reading) Learn(end, nullptr);
  state_ = State::Done;
}

void DescriptorRecall::Learn(int64_t end, DescriptorSearchMemo* joined) {
  ScanContext& context = run_.Context();
  if (overflowed_ || firstSector_ < 0 || !run_.TakenOver().empty()) {
    context.descriptorSearch.reset();
    return;
  }
  auto memo = std::make_shared<DescriptorSearchMemo>();
  memo->stored = stored_;
  memo->firstSector = firstSector_;
  memo->othersMarked = OthersMarked();
  memo->rangeLastSector = context.rangeLastSector;
  memo->length = end - noteFrom_;
  // Starts counted from the end: those before this search's first sector,
  // and not too far before it.
  memo->reach =
      joined ? std::min(kReach, joined->reach - (end - joined->length - noteFrom_)) : kReach;
  if (memo->reach < 0) {
    context.descriptorSearch.reset();
    return;
  }
  const int64_t lowest = memo->length;
  const int64_t highest = memo->length + memo->reach;
  if (joined) {
    // The memo this search joined is replaced: its positions move over.
    joined->lastEnding.erase(joined->lastEnding.begin(), joined->lastEnding.lower_bound(lowest));
    memo->lastEnding = std::move(joined->lastEnding);
  }
  for (const Ending& ending : endings_) {
    const int64_t key = end - ending.start;
    if (key < lowest || key > highest) continue;
    const auto [it, added] = memo->lastEnding.emplace(key, end - ending.at);
    if (!added) it->second = std::min(it->second, end - ending.at);
  }
  if (memo->lastEnding.size() > kMostEndings) {
    context.descriptorSearch.reset();
    return;
  }
  context.descriptorSearch = std::move(memo);
}

}  // namespace snapsalvage
