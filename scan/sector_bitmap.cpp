#include "scan/sector_bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace snapsalvage {

constinit const SectorBitmap::Chunk SectorBitmap::kFullChunk = [] {
  Chunk full{};
  for (uint64_t& word : full.words) word = ~uint64_t{0};
  return full;
}();

SectorBitmap::SectorBitmap(int64_t lastSector)
    : lastSector_(lastSector < -1 ? -1 : lastSector),
      sectorCount_(static_cast<uint64_t>(lastSector_) + 1),
      chunkCount_(lastSector_ < 0 ? 0 : (lastSector_ >> kChunkShift) + 1) {
  if (static_cast<uint64_t>(chunkCount_) >= SIZE_MAX / sizeof(Chunk*)) throw std::bad_alloc();
  touchedGroups_.assign(static_cast<size_t>((chunkCount_ >> kGroupShift >> 6) + 1), 0);
  // calloc, not new[]: large blocks come straight from the system as zero
  // pages that stay unbacked until written.
  chunks_ = static_cast<Chunk**>(
      std::calloc(static_cast<size_t>(std::max<int64_t>(chunkCount_, 1)), sizeof(Chunk*)));
  if (!chunks_) throw std::bad_alloc();
}

SectorBitmap::SectorBitmap(SectorBitmap&& other) noexcept {
  TakeFrom(other);
}

SectorBitmap& SectorBitmap::operator=(SectorBitmap&& other) noexcept {
  if (this != &other) {
    Release();
    TakeFrom(other);
  }
  return *this;
}

SectorBitmap::~SectorBitmap() {
  Release();
}

int64_t SectorBitmap::MemoryBytes() const {
  return partialChunks_ * static_cast<int64_t>(sizeof(Chunk)) +
         touchedGroupCount_ * (int64_t{1} << kGroupShift) * static_cast<int64_t>(sizeof(Chunk*));
}

uint32_t SectorBitmap::CapacityOf(int64_t chunk) const {
  const uint64_t first = static_cast<uint64_t>(chunk) << kChunkShift;
  return static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectorCount_ - first));
}

SectorBitmap::Chunk* SectorBitmap::NewChunk(int64_t chunk, bool marked) {
  Chunk* made = new Chunk;
  // Bits past the last sector may be set too: no caller can reach them.
  std::memset(made->words, marked ? 0xFF : 0, sizeof made->words);
  made->capacity = CapacityOf(chunk);
  made->unset = marked ? 0 : made->capacity;
  ++partialChunks_;
  return made;
}

void SectorBitmap::Install(int64_t chunk, Chunk* to) {
  chunks_[chunk] = to;
  const int64_t group = chunk >> kGroupShift;
  uint64_t& word = touchedGroups_[static_cast<size_t>(group >> 6)];
  const uint64_t bit = uint64_t{1} << (group & 63);
  if (!(word & bit)) {
    word |= bit;
    ++touchedGroupCount_;
  }
}

void SectorBitmap::MarkInEmptyChunk(int64_t n) {
  const int64_t index = n >> kChunkShift;
  Chunk* chunk = NewChunk(index, false);
  Install(index, chunk);
  chunk->words[WordOf(n)] |= uint64_t{1} << (n & 63);
  if (--chunk->unset == 0) FillChunk(index);  // a last chunk of one sector
}

void SectorBitmap::UnmarkInFullChunk(int64_t n) {
  const int64_t index = n >> kChunkShift;
  Chunk* chunk = NewChunk(index, true);
  Install(index, chunk);
  chunk->words[WordOf(n)] &= ~(uint64_t{1} << (n & 63));
  if (++chunk->unset == chunk->capacity) EmptyChunk(index);
}

void SectorBitmap::FillChunk(int64_t chunk) {
  delete chunks_[chunk];
  --partialChunks_;
  chunks_[chunk] = FullChunk();
}

void SectorBitmap::EmptyChunk(int64_t chunk) {
  delete chunks_[chunk];
  --partialChunks_;
  chunks_[chunk] = nullptr;
}

void SectorBitmap::Release() noexcept {
  if (!chunks_) return;
  // Only pages that were written can hold a chunk; reading the others would
  // map them for nothing.
  for (int64_t group = 0; group <= chunkCount_ >> kGroupShift; ++group) {
    if (!(touchedGroups_[static_cast<size_t>(group >> 6)] >> (group & 63) & 1)) continue;
    const int64_t end = std::min(chunkCount_, (group + 1) << kGroupShift);
    for (int64_t i = group << kGroupShift; i < end; ++i)
      if (chunks_[i] != FullChunk()) delete chunks_[i];
  }
  std::free(chunks_);
  chunks_ = nullptr;
}

void SectorBitmap::TakeFrom(SectorBitmap& other) noexcept {
  // What is left behind is an empty source: it answers "not marked" to every
  // sector without touching memory it no longer owns.
  lastSector_ = std::exchange(other.lastSector_, -1);
  sectorCount_ = std::exchange(other.sectorCount_, 0);
  chunkCount_ = std::exchange(other.chunkCount_, 0);
  chunks_ = std::exchange(other.chunks_, nullptr);
  partialChunks_ = std::exchange(other.partialChunks_, 0);
  marked_ = std::exchange(other.marked_, 0);
  touchedGroups_ = std::move(other.touchedGroups_);
  other.touchedGroups_.clear();
  touchedGroupCount_ = std::exchange(other.touchedGroupCount_, 0);
}

}  // namespace snapsalvage
