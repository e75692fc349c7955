#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

// The longest data descriptor: signature, CRC-32 and two 64-bit sizes.
inline constexpr int64_t kDescriptorProbe = 24;
inline constexpr uint32_t kDataDescriptor = 0x08074B50;

// A search for the descriptor that ends an entry's data looks at every byte
// after the data's start until a descriptor states the bytes before it. One
// that runs out of bytes has read all that follows, and the start before it
// (the scan goes backwards) would read it all again: on an image where every
// sector holds a local header that is quadratic in the image.
//
// But whether a probe position can end data depends on the data's start
// only through the size it states: the position `s` bytes after the start
// ends data stating `s`. So a search that ran out keeps, for the bytes it
// read after its first sector, the positions whose stated sizes point back
// to a data start shortly before them. A later search that reaches the same
// first sector with the same sectors free behind it asks only whether a
// position points at its own start: none, and it runs out where the first
// one did; some, and it reads on as ever up to the last of them.
struct DescriptorSearchMemo {
  bool stored = false;          // stored data (any descriptor), or unreadable (signed only)
  int64_t firstSector = -1;     // the device sector its bytes begin with
  int64_t othersMarked = 0;     // sectors held by other files then
  int64_t rangeLastSector = 0;  // of the scan it was learnt in
  int64_t length = 0;           // bytes from that sector on to where it ran out
  // How far before that sector a data start may lie and be answered: every
  // position that points back that far is among those kept.
  int64_t reach = 0;
  // For a data start this many bytes before the end: how many bytes before
  // the end lies the last position that may end it.
  std::map<int64_t, int64_t> lastEnding;
};

// One search's use of the memo: it learns what the search passes and
// answers, where the search reaches the memo's first sector, how far it
// still has to read.
class DescriptorRecall {
 public:
  // For data beginning at file offset `dataStart` and holding at most
  // `mostLength` bytes.
  DescriptorRecall(SectorRun& run, bool stored, int64_t dataStart, int64_t mostLength)
      : run_(run), stored_(stored), dataStart_(dataStart), mostLength_(mostLength) {}

  // The search probes positions before this file offset, then asks Resume.
  int64_t Limit() const { return limit_; }
  // The search loaded the run's last sector, its bytes from file offset
  // `at` on.
  void Loaded(int64_t at);
  // Each position probed, with kDescriptorProbe bytes held from it.
  void Note(int64_t at, const uint8_t* p) {
    if (at >= noteFrom_ && at < noteTo_ && MayEndData(p)) Keep(at, p);
  }
  // At Limit(): true when the search reads on (to the new Limit()), false
  // when it runs out there, as the search the memo holds did.
  bool Resume();
  // The search ran out of bytes at file offset `end`.
  void RanOut(int64_t end);

 private:
  enum class State { Reading, Joined, ReadingOn, Done };
  // Whether some reading of the bytes as a descriptor states a size.
  bool MayEndData(const uint8_t* p) const {
    const bool signature = Le32(p) == kDataDescriptor;
    if (!stored_) return signature;
    return Le32(p + 4) == Le32(p + 8) || Le64(p + 4) == Le64(p + 12) ||
           (signature && (Le32(p + 8) == Le32(p + 12) || Le64(p + 8) == Le64(p + 16)));
  }
  void Keep(int64_t at, const uint8_t* p);
  int64_t OthersMarked() const;
  // Leaves the memo of what this search read, its end at `end`.
  void Learn(int64_t end, DescriptorSearchMemo* joined);

  SectorRun& run_;
  const bool stored_;
  const int64_t dataStart_;
  const int64_t mostLength_;  // bytes the data may hold
  State state_ = State::Reading;
  int64_t firstSector_ = -1;      // the device sector loaded first
  int64_t noteFrom_ = INT64_MAX;  // file offset of its first byte
  int64_t noteTo_ = INT64_MAX;
  int64_t limit_ = INT64_MAX;
  // Positions that may end data beginning at `start`: what Learn files.
  struct Ending {
    int64_t start;
    int64_t at;
  };
  std::vector<Ending> endings_;
  bool overflowed_ = false;
  std::shared_ptr<DescriptorSearchMemo> joined_;
};

}  // namespace snapsalvage
