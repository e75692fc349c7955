// The per-sector cost of the sector bitmap in chunks against the flat bit
// array it replaced (kept here as it was): the test every sector of a scan
// makes, over an empty, a sparsely marked and a wholly marked stretch, and
// marking sector after sector as a carver claims a file. Each benchmark
// reports the bitmap's memory beside its time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "scan/sector_bitmap.h"

namespace snapsalvage {
namespace {

// The bitmap as it was: one bit per sector of the source, calloc'd.
class FlatSectorBitmap {
 public:
  explicit FlatSectorBitmap(int64_t lastSector)
      : lastSector_(lastSector < -1 ? -1 : lastSector),
        words_(static_cast<uint64_t*>(
            std::calloc(static_cast<size_t>((lastSector_ + 64) / 64) + 1, sizeof(uint64_t)))) {
    if (!words_) throw std::bad_alloc();
  }
  bool IsSectorMarked(int64_t n) const {
    return n >= 0 && n <= lastSector_ && (words_[n >> 6] >> (n & 63) & 1);
  }
  void MarkSector(int64_t n) {
    if (n >= 0 && n <= lastSector_) words_[n >> 6] |= 1ull << (n & 63);
  }
  // What a mark costs there: every page a mark landed on, one bit a sector.
  int64_t MemoryBytes(int64_t marked) const { return (marked + 7) / 8; }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  int64_t lastSector_;
  std::unique_ptr<uint64_t[], Free> words_;
};

int64_t MemoryOf(const SectorBitmap& bitmap, int64_t) {
  return bitmap.MemoryBytes();
}
int64_t MemoryOf(const FlatSectorBitmap& bitmap, int64_t span) {
  return bitmap.MemoryBytes(span);
}

// A 32 GiB source of 512-byte sectors, scanned over 8 GiB in its middle.
constexpr int64_t kLastSector = (int64_t{1} << 26) - 1;
constexpr int64_t kFirst = (int64_t{1} << 25) + 123;
constexpr int64_t kSectors = int64_t{1} << 24;

enum Pattern { kEmpty, kSparse, kFull };

// The scan reaches the bitmap through its context: neither its size nor
// its pointers are known where it is tested, and a bound the compiler could
// see would drop the flat array's range test.
template <typename Bitmap>
Bitmap& Opaque(Bitmap& bitmap) {
  Bitmap* reached = &bitmap;
  benchmark::DoNotOptimize(reached);
  return *reached;
}

// Sparse: a 64-sector file every 4096 sectors, so every chunk is mixed.
template <typename Bitmap>
void Fill(Bitmap& bitmap, Pattern pattern) {
  for (int64_t n = kFirst; n < kFirst + kSectors; ++n)
    if (pattern == kFull || (pattern == kSparse && (n - kFirst) % 4096 < 64)) bitmap.MarkSector(n);
}

template <typename Bitmap>
void BM_IsSectorMarked(benchmark::State& state) {
  const auto pattern = static_cast<Pattern>(state.range(0));
  Bitmap made(kLastSector);
  Bitmap& bitmap = Opaque(made);
  Fill(bitmap, pattern);
  for (auto _ : state) {
    int64_t marked = 0;
    for (int64_t n = kFirst; n < kFirst + kSectors; ++n) marked += bitmap.IsSectorMarked(n);
    benchmark::DoNotOptimize(marked);
  }
  state.SetItemsProcessed(state.iterations() * kSectors);
  state.counters["memory"] = double(MemoryOf(bitmap, pattern == kEmpty ? 0 : kSectors));
}

// The scan's own loop: step past marked sectors to the next free one.
template <typename Bitmap>
void BM_SkipMarked(benchmark::State& state) {
  Bitmap made(kLastSector);
  Bitmap& bitmap = Opaque(made);
  Fill(bitmap, kFull);
  for (auto _ : state) {
    int64_t n = kFirst;
    while (n <= kLastSector && bitmap.IsSectorMarked(n)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kSectors);
}

// A fresh bitmap each time: the first marks of a stretch pay for its memory
// (page faults for the flat array, chunk allocations here).
template <typename Bitmap>
void BM_MarkSector(benchmark::State& state) {
  int64_t memory = 0;
  for (auto _ : state) {
    Bitmap made(kLastSector);
    Bitmap& bitmap = Opaque(made);
    for (int64_t n = kFirst; n < kFirst + kSectors; ++n) bitmap.MarkSector(n);
    benchmark::DoNotOptimize(&bitmap);
    memory = MemoryOf(bitmap, kSectors);
  }
  state.SetItemsProcessed(state.iterations() * kSectors);
  state.counters["memory"] = double(memory);
}

BENCHMARK_TEMPLATE(BM_IsSectorMarked, FlatSectorBitmap)
    ->ArgName("pattern")
    ->DenseRange(kEmpty, kFull)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IsSectorMarked, SectorBitmap)
    ->ArgName("pattern")
    ->DenseRange(kEmpty, kFull)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SkipMarked, FlatSectorBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SkipMarked, SectorBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MarkSector, FlatSectorBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MarkSector, SectorBitmap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace snapsalvage

BENCHMARK_MAIN();
