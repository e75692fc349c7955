#pragma once

#include <cstdint>

#include "scan/sector_run.h"

namespace snapsalvage {

// How a request for bytes ended: Done, or RangeEnded when the scan range
// has no free sector left, or Failed when a sector could not be read.
enum class WindowLoad { Done, RangeEnded, Failed };

// A run's bytes read in file order, a sector at a time, holding only those
// not yet passed: a walk over gigabytes keeps a few sectors in memory. The
// run keeps every sector it takes. A walk reads through two primitives,
// hold bytes (Need, then Data) and move on (Advance, PassUnread, PassRead),
// and never does window arithmetic of its own.
class RunCursor {
 public:
  // On a run that has begun: its first sector is the first one held.
  explicit RunCursor(SectorRun& run) : run_(run) {}

  // The file offset of the next byte.
  int64_t Offset() const { return at_ + skipped_; }
  // Bytes held from the next one on.
  int64_t Held() const { return run_.WindowBase() + run_.Filled() - at_; }
  const uint8_t* Data() { return run_.Window().data() + (at_ - run_.WindowBase()); }
  // Holds at least `bytes` (a header's worth) from the next one on; false
  // when the scan range ends first or a sector cannot be read (then no
  // later call holds more).
  bool Need(int64_t bytes) { return Held() >= bytes || Load(bytes); }
  // Need, answering how it ended.
  WindowLoad Hold(int64_t bytes) { return Need(bytes) ? WindowLoad::Done : Shortfall(); }
  // Moves past `bytes` <= Held().
  void Advance(int64_t bytes) { at_ += bytes; }
  // Moves past `bytes` without looking at them: whole sectors are taken
  // unread, except those holding the last `readTail` bytes, which are read
  // as the sector the next byte lies in is.
  bool PassUnread(int64_t bytes, int64_t readTail = 0);
  // Moves past `bytes`, reading every sector of them (to prove them
  // readable) while holding only a few.
  bool PassRead(int64_t bytes);
  // Whether the last Need or pass that fell short found the scan range
  // ended; else a sector could not be read.
  bool RangeEnded() const { return rangeEnded_; }
  // The same as the answer of a request that fell short.
  WindowLoad Shortfall() const { return rangeEnded_ ? WindowLoad::RangeEnded : WindowLoad::Failed; }
  // The most bytes the file can hold from the next one on: those held and
  // what the scan range holds past the last sector taken. No record that
  // begins here ends further on.
  int64_t Reachable() const;

  // Shows where the walk stands once it has moved 60 sectors on since it
  // last did: a walk over many small records would otherwise show it only
  // every 200 sectors taken.
  void ReportProgress();

  SectorRun& Run() { return run_; }

 private:
  bool Load(int64_t bytes);

  SectorRun& run_;
  int64_t at_ = 0;          // window coordinate of the next byte
  int64_t skipped_ = 0;     // bytes taken unread before it
  int64_t reportedAt_ = 0;  // file offset where progress was last shown
  bool rangeEnded_ = false;
  bool unreadable_ = false;  // a sector could not be read: nothing more is held
};

}  // namespace snapsalvage
