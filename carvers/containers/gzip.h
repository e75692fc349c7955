#pragma once

#include <cstdint>
#include <span>

#include "scan/check_budget.h"
#include "scan/file_format.h"
#include "scan/run_cursor.h"
#include "scan/scan_context.h"
#include "scan/sector_run.h"

namespace snapsalvage {

extern const FileFormat kGzipFileFormat;

// A gzip file (extended rules only): each member inflated to its end and
// proved by its trailer; members that follow one another are one file.
// `.TGZ` when the inflated data begins with a tar header.
CarveResult CarveGzip(ScanContext& context, int64_t startOffset);

// Where a walk that inflates or searches may end at most: the run holds one
// sector number per sector (128 MiB of them at 8 GiB and 512-byte sectors),
// and a start that never ends reads no further.
inline constexpr int64_t kMaxStreamedLength = int64_t{8} << 30;
// What one file may inflate to at most, however much of it there is.
inline constexpr uint64_t kMaxInflated = uint64_t{64} << 30;
// Deflate packs up to about 1032:1 and a file of zeros comes close, so a
// few MiB on the disk could keep the scan inflating for minutes. A file may
// inflate to 64 MiB whatever it holds (a quarter of a second: small entries
// that pack well, a mimetype, a folder of empty files), and past that to
// 128 times the bytes read of it so far. Text and office documents pack 3
// to 20 times, logs and tables rarely beyond 100; what packs tighter is
// nearly all zeros (a sparse disk image, or a bomb), which the rescue keeps
// without inflating it to the end where its structure allows.
inline constexpr uint64_t kInflateFloor = uint64_t{64} << 20;
inline constexpr uint64_t kInflateRatio = 128;

// What the inflating walk of one file may still spend: bytes it may
// inflate, against the bytes read of the file, and time.
class InflateGuard {
 public:
  explicit InflateGuard(int32_t checkSeconds) : budget_(checkSeconds) {}
  // Whether `more` bytes inflated beyond what the file's streams inflated
  // before stay within what `read` bytes of the file allow.
  bool Allows(uint64_t more, int64_t read) const {
    const uint64_t total = inflated_ + more;
    return total <= kMaxInflated && total <= kInflateFloor + kInflateRatio * uint64_t(read);
  }
  bool OutOfTime(int64_t read) const { return budget_.Spent(read); }
  void Inflated(uint64_t bytes) { inflated_ += bytes; }

 private:
  CheckBudget budget_;
  uint64_t inflated_ = 0;  // by the file's streams so far
};

// How a raw deflate stream came out.
struct Inflated {
  enum class End : uint8_t {
    Complete,   // the final block ended; the reader stands right after it
    Corrupt,    // not deflate data
    Unended,    // no end within the bytes allowed
    Truncated,  // the scan range ended or a sector could not be read
    TooLarge,   // inflated past what the guard allows
    OutOfTime,  // the file's check ran past its time
  };
  End end = End::Corrupt;
  uint32_t crc = 0;   // CRC-32 of the inflated bytes
  uint64_t size = 0;  // bytes inflated
  int64_t read = 0;   // compressed bytes the reader moved past
};

// Inflates the raw deflate stream at the reader's place, reading at most
// `maxRead` bytes and inflating what the guard allows (which learns what
// was inflated); the first inflated bytes go into `head` (as many as it
// holds). The reader stands after the bytes counted in `read`.
Inflated InflateStream(RunCursor& in, int64_t maxRead, InflateGuard& guard,
                       std::span<uint8_t> head = {});

}  // namespace snapsalvage
