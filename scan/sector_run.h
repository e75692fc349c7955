#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "scan/carve_result.h"
#include "scan/scan_context.h"
#include "scan/sector_list.h"
#include "scan/window_bytes.h"

namespace snapsalvage {

// One carver call's hold on the sectors of the file it rebuilds, in file
// order, with the in-memory window of their bytes. Leaving the carver without
// Commit() gives every sector back; a committed run keeps them and marks the
// rest of its last cluster, so a carver reads as its format's walk and
// nothing else.
class SectorRun {
 public:
  SectorRun(ScanContext& context, int64_t startOffset);
  ~SectorRun();
  SectorRun(const SectorRun&) = delete;
  SectorRun& operator=(const SectorRun&) = delete;

  // Takes and reads the first sector. False when it is already taken by an
  // earlier file (then nothing is touched) or cannot be read.
  bool Begin();
  // Why Begin() failed, as the carver's answer.
  CarveResult NotBegun() const { return CarveResult::Refused(beginRefusal_); }

  // The walked structure places a record of `length` bytes at file offset
  // `at` (a preview's offset in a raw file's directory, an entry's data in
  // an archive). A file carved earlier that begins exactly there, in one
  // stretch, and ends within the record is this file's content: the run
  // takes its sectors over instead of stepping round them, and that file
  // stays rescued as well.
  void AllowInnerFile(int64_t at, int64_t length);
  // The same for any such file lying wholly before file offset `end`, for a
  // walk that learns only later where its records lie: it must then prove
  // what it took over (TakeOverProven) or walk again without taking over.
  void AllowInnerFilesBefore(int64_t end);
  // True when every stretch taken over begins where AllowInnerFile placed a
  // record that holds it.
  bool TakeOverProven() const;
  // This run steps round every taken sector, as a fragmented file must.
  void ForbidTakeOver() { takeOverForbidden_ = true; }
  bool TakeOverForbidden() const { return takeOverForbidden_; }
  // The stretches taken over, [first, last] device sectors, in file order.
  struct TakenOverStretch {
    int64_t first;
    int64_t last;
    int64_t fileOffset;  // where the stretch begins in this file
    int64_t content;     // sectors of the earlier file's own content
  };
  const std::vector<TakenOverStretch>& TakenOver() const { return takenOver_; }
  // Whether a stretch taken over begins at this file offset.
  bool TookOverAt(int64_t fileOffset) const;
  // The `count` bytes of this file right before a stretch taken over (a
  // chunk header, a keyword), read from the source; false when unreadable.
  bool ReadBefore(const TakenOverStretch& stretch, void* destination, int32_t count);

  // For formats that state their length in the first sector: takes the
  // following sectors until the file holds `stated` bytes or the scan range
  // ends (which only shortens it). Returns the file's length, or -1 when a
  // sector that had to be read could not be.
  enum class StatedBytes {
    Unread,   // taken without reading
    Kept,     // read into the window, for a decoder
    Checked,  // read only to prove them readable: the window keeps the last
  };
  int64_t TakeStatedLength(int64_t stated, StatedBytes bytes);
  int64_t ClaimStatedLength(int64_t stated) {
    return TakeStatedLength(stated, StatedBytes::Unread);
  }

  // Gives back the sectors beyond ceil(length / S).
  void TrimRun(int64_t length);
  // The file is kept: its sectors stay taken.
  void Commit();
  // The file is given up now rather than when the carver returns.
  void Release();

  // The file's first bytes as read: its first sector after Begin, as far as
  // TakeStatedLength(..., Kept) read on after it. Valid until the next load.
  const uint8_t* FirstBytes() const { return window_.data(); }
  int64_t StartOffset() const { return startOffset_; }
  const SectorList& Sectors() const { return sectors_; }
  ScanContext& Context() { return context_; }

 private:
  // A walk reads through the cursor, which alone moves the window on, skips
  // sectors unread and shows progress between loads, or by offset, which
  // takes sectors unread and reads the stretches the walk looks at.
  friend class RunCursor;
  friend class RunByOffset;
  // The run's own tests look at the window's bookkeeping.
  friend class SectorRunTestAccess;

  WindowBytes& Window() { return window_; }
  int32_t Filled() const { return filled_; }
  // Skips taken sectors from the device offset on; false when the scan range
  // is exhausted. Leaves the device offset at the free sector. A file taken
  // earlier that this run's structure shows to be its own content is not
  // skipped: its sectors come next (see AllowInnerFile).
  bool NextFreeSector(int64_t& sector);

  // Takes the next free sector and appends its bytes to the window. The
  // progress line is refreshed every 200 sectors when reportProgress is set.
  bool LoadSector(bool reportProgress);
  // Makes sure the window's bytes [from, to), some perhaps taken without
  // being read (AppendSector), were read from the source.
  bool Materialise(int64_t from, int64_t to);

  // Takes the next free sector without reading it and without adding it to
  // the window (the file still holds it). Progress as LoadSector, counted in
  // sectors taken.
  bool SkipSector(bool reportProgress = true);
  // Drops the window's whole sectors before a file offset, so that a walk
  // over a long file keeps only the bytes it still needs. Window()[0] is
  // then the byte at WindowBase(); Filled() counts from there. The run (and
  // so the rescued file) keeps every sector.
  void DiscardBefore(int64_t fileOffset);
  int64_t WindowBase() const { return windowBase_; }
  int64_t DeviceOffset() const { return deviceOffset_; }
  // Shows "Sector: first, current" on the recovery window's sector line and
  // lets the front end process pending events: done every 200 sectors by the
  // loads above, and by a cursor as its walk moves on.
  void ReportProgress();

  enum class State { Idle, Holding, Committed, Released };
  void Take(int64_t sector);
  // Whether the marked sector at the device offset starts a file this run
  // may take over; then it becomes the next sector to take.
  bool TakeOverAt(int64_t sector);
  // Whether the sector is the next one of the stretch being taken over.
  bool ContinuesTakeOver(int64_t sector) const {
    return sector == takeOverNext_ && sector <= takeOverLast_;
  }
  bool IsTakenOver(int64_t sector) const;
  void RecordStretch();
  bool AppendSector(bool read, bool reportProgress);
  void MarkTailOfLastCluster();

  ScanContext& context_;
  const int64_t startOffset_;
  const int64_t bytesPerSector_;
  int64_t deviceOffset_;
  SectorList sectors_;
  WindowBytes window_;  // window_.size() >= filled_
  // Window sectors claimed and not read yet, as stretches that are
  // consecutive both in the window and on the device: a body claimed unread
  // costs one entry per fragment, not one per sector.
  struct UnreadStretch {
    int64_t index;   // file sector of the first, counted from the file's start
    int64_t sector;  // its device sector
    int64_t count;
    int64_t End() const { return index + count; }
  };
  std::vector<UnreadStretch> unread_;
  int32_t filled_ = 0;      // a multiple of S, counted from windowBase_
  int64_t windowBase_ = 0;  // file offset of window_[0], a multiple of S
  State state_ = State::Idle;
  Refusal beginRefusal_ = Refusal::None;
  // File offsets where the structure places a record, and its length.
  std::map<int64_t, int64_t> innerRecords_;
  int64_t innerBefore_ = 0;  // files wholly before this file offset may be taken over
  bool takeOverForbidden_ = false;
  std::vector<TakenOverStretch> takenOver_;
  // The stretch being taken over: its next sector to take, and its last.
  int64_t takeOverNext_ = -1;
  int64_t takeOverLast_ = -2;
};

// Carves with `walk`, which answers whether it kept the file, on a run that
// may take over files carved earlier. When the walk keeps nothing after
// taking one over (it could not prove the file its own, or its walk broke on
// it), the file is walked again on a run that steps round every taken
// sector, as a fragmented file must; the first run has given its sectors
// back by then.
template <typename Walk>
CarveResult CarveTakingOver(ScanContext& context, int64_t startOffset, Walk walk) {
  {
    SectorRun run(context, startOffset);
    const CarveResult result = walk(run);
    if (result.Kept() || run.TakenOver().empty()) return result;
  }
  SectorRun run(context, startOffset);
  run.ForbidTakeOver();
  return walk(run);
}

}  // namespace snapsalvage
