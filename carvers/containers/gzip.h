#pragma once

#include <cstdint>
#include <span>

#include "scan/file_format.h"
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
// What one file may inflate to. Deflate packs up to about 1032:1, so a few
// MiB on the disk could otherwise keep the scan inflating for hours; 64 GiB
// takes about a minute.
inline constexpr uint64_t kMaxInflated = uint64_t{64} << 30;

// A run's bytes read in file order, a sector at a time, holding only those
// not yet passed: a walk over gigabytes keeps a few sectors in memory. The
// run keeps every sector it takes.
class StreamedRun {
 public:
  // On a run that has begun: its first sector is the first one held.
  explicit StreamedRun(SectorRun& run) : run_(run) {}

  // The file offset of the next byte.
  int64_t Offset() const { return at_ + skipped_; }
  // Bytes held from the next one on.
  int64_t Held() const { return run_.WindowBase() + run_.Filled() - at_; }
  const uint8_t* Data() { return run_.Window().data() + (at_ - run_.WindowBase()); }
  // Holds at least `bytes` (a header's worth) from the next one on; false
  // when the scan range ends first or a sector cannot be read.
  bool Need(int64_t bytes);
  // Moves past `bytes` <= Held().
  void Advance(int64_t bytes) { at_ += bytes; }
  // Moves past `bytes` without looking at them: whole sectors are taken
  // unread.
  bool PassUnread(int64_t bytes);

 private:
  SectorRun& run_;
  int64_t at_ = 0;       // window coordinate of the next byte
  int64_t skipped_ = 0;  // bytes taken unread before it
};

// How a raw deflate stream came out.
struct Inflated {
  enum class End : uint8_t {
    Complete,   // the final block ended; the reader stands right after it
    Corrupt,    // not deflate data
    Unended,    // no end within the bytes allowed
    Truncated,  // the scan range ended or a sector could not be read
    TooLarge,   // inflated past the bytes allowed
  };
  End end = End::Corrupt;
  uint32_t crc = 0;   // CRC-32 of the inflated bytes
  uint64_t size = 0;  // bytes inflated
  int64_t read = 0;   // compressed bytes the reader moved past
};

// Inflates the raw deflate stream at the reader's place, reading at most
// `maxRead` bytes and inflating at most `maxInflated`; the first inflated
// bytes go into `head` (as many as it holds).
Inflated InflateStream(StreamedRun& in, int64_t maxRead, uint64_t maxInflated,
                       std::span<uint8_t> head = {});

}  // namespace snapsalvage
