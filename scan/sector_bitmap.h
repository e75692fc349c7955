#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace snapsalvage {

// One bit for every sector of the source (not only the scan range): a set
// bit is a sector that a committed file, the working carver or a reserved
// directory cluster holds.
//
// A flat bit array costs one bit per sector wherever marks land, and a disk
// full of rescued video marks nearly all of it: a GiB of bits for 4 TiB. The
// sectors go instead in chunks of 2^16 (32 MiB at 512 bytes), and a chunk
// costs memory only where a claimed stretch begins or ends inside it:
//  - empty: a null pointer, no memory;
//  - full: the shared all-ones chunk, no memory (a chunk wholly inside
//    rescued files, the common case on a disk of large files);
//  - partial: 8 KiB of bits and a count, given back as soon as the chunk
//    fills or empties.
// The chunk pointers are one array calloc'd for the whole source: the system
// hands it out as untouched zero pages, so a multi-terabyte disk pays only
// for the pages of pointers a scan reaches (4 KiB per 16 GiB of 512-byte
// sectors). One level of pointers keeps the lookup a load away from the old
// flat array, where a deeper tree would add a load per level; even 2^40
// sectors need only 128 MiB of address space for it.
//
// Mixed chunks stay plain bits rather than sorted runs: the scan asks about
// every sector in turn, and a bit test is cheaper than a search, while a
// partial chunk is at worst the flat array's own cost.
class SectorBitmap {
 public:
  explicit SectorBitmap(int64_t lastSector);
  SectorBitmap(SectorBitmap&& other) noexcept;
  SectorBitmap& operator=(SectorBitmap&& other) noexcept;
  SectorBitmap(const SectorBitmap&) = delete;
  SectorBitmap& operator=(const SectorBitmap&) = delete;
  ~SectorBitmap();

  // Sectors outside the source are neither marked nor markable. Negative
  // sectors turn into huge unsigned ones, so one comparison rejects both ends.
  bool IsSectorMarked(int64_t n) const {
    if (static_cast<uint64_t>(n) >= sectorCount_) return false;
    const Chunk* chunk = chunks_[n >> kChunkShift];
    return chunk && (chunk->words[WordOf(n)] >> (n & 63) & 1);
  }
  void MarkSector(int64_t n) {
    if (static_cast<uint64_t>(n) >= sectorCount_) return;
    Chunk* chunk = chunks_[n >> kChunkShift];
    if (!chunk) {
      ++marked_;
      return MarkInEmptyChunk(n);
    }
    // A full chunk stops here: every bit of the shared chunk is set, so it is
    // never written.
    uint64_t& word = chunk->words[WordOf(n)];
    const uint64_t bit = uint64_t{1} << (n & 63);
    if (word & bit) return;
    word |= bit;
    ++marked_;
    if (--chunk->unset == 0) FillChunk(n >> kChunkShift);
  }
  void UnmarkSector(int64_t n) {
    if (static_cast<uint64_t>(n) >= sectorCount_) return;
    Chunk* chunk = chunks_[n >> kChunkShift];
    if (!chunk) return;
    uint64_t& word = chunk->words[WordOf(n)];
    const uint64_t bit = uint64_t{1} << (n & 63);
    if (!(word & bit)) return;
    --marked_;
    if (chunk == FullChunk()) return UnmarkInFullChunk(n);
    word &= ~bit;
    if (++chunk->unset == chunk->capacity) EmptyChunk(n >> kChunkShift);
  }
  int64_t LastSector() const { return lastSector_; }
  // How many sectors are marked: between two carver calls it only grows, so
  // an equal count means the same sectors.
  int64_t MarkedCount() const { return marked_; }

  // The bytes the partial chunks and the touched pages of chunk pointers
  // hold: what the bitmap adds to the resident size, near enough for a
  // report or a benchmark.
  int64_t MemoryBytes() const;

 private:
  static constexpr int kChunkShift = 16;
  static constexpr int64_t kChunkSectors = int64_t{1} << kChunkShift;
  static constexpr int kChunkWords = static_cast<int>(kChunkSectors / 64);
  // Pointers per 4 KiB page of the pointer array: the unit of what a scan
  // makes resident there.
  static constexpr int kGroupShift = 9;

  struct Chunk {
    uint64_t words[kChunkWords];
    // Sectors of the chunk inside the source, and how many of them are not
    // marked: the chunk fills when none is left and empties when all are.
    // The last chunk may hold fewer than 2^16 and still fill.
    uint32_t unset;
    uint32_t capacity;
  };

  // Every full chunk points here. It is const (read-only memory) so that a
  // stray write faults instead of marking every full chunk's sectors at once.
  static const Chunk kFullChunk;

  static int WordOf(int64_t n) { return static_cast<int>(n >> 6) & (kChunkWords - 1); }
  static Chunk* FullChunk() { return const_cast<Chunk*>(&kFullChunk); }

  uint32_t CapacityOf(int64_t chunk) const;
  Chunk* NewChunk(int64_t chunk, bool marked);
  void Install(int64_t chunk, Chunk* to);
  void MarkInEmptyChunk(int64_t n);
  void UnmarkInFullChunk(int64_t n);
  void FillChunk(int64_t chunk);
  void EmptyChunk(int64_t chunk);
  void Release() noexcept;
  void TakeFrom(SectorBitmap& other) noexcept;

  int64_t lastSector_ = -1;
  uint64_t sectorCount_ = 0;
  int64_t chunkCount_ = 0;
  Chunk** chunks_ = nullptr;
  int64_t partialChunks_ = 0;
  int64_t marked_ = 0;
  // One bit per page of pointers ever written: those pages are resident,
  // and only they can hold a chunk to free.
  std::vector<uint64_t> touchedGroups_;
  int64_t touchedGroupCount_ = 0;
};

}  // namespace snapsalvage
