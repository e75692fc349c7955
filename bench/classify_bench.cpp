// The per-sector cost of the classification pass, without the disk: the
// classifier alone, and the read-ahead reader plus classifier over an image
// held in memory.
#include <benchmark/benchmark.h>

#include <random>

#include "carvers/classifier.h"
#include "source/source_device.h"

namespace snapsalvage {
namespace {

std::vector<uint8_t> RandomSectors(size_t count) {
  std::vector<uint8_t> bytes(count * 512);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  for (size_t i = 0; i < bytes.size(); i += 512) bytes[i] = 0x5A;  // no signature starts here
  return bytes;
}

void BM_ClassifySector(benchmark::State& state) {
  const std::vector<uint8_t> sectors =
      state.range(0) ? RandomSectors(1024) : std::vector<uint8_t>(1024 * 512);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ClassifySector(sectors.data() + 512 * (i++ & 1023)));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 512);
}
BENCHMARK(BM_ClassifySector)->Arg(0)->Arg(1)->ArgNames({"random"});

void BM_CachedReadAndClassify(benchmark::State& state) {
  const size_t sectors = 32768;  // 16 MiB
  SourceDevice device;
  OpenSourceFrom(device, std::make_unique<MemorySource>(RandomSectors(sectors)), false, "memory");
  for (auto _ : state) {
    for (int64_t n = 0; n < int64_t(sectors); ++n) {
      const uint8_t* bytes = PeekSourceCached(device, 512, n * 512, int64_t(sectors) - 1);
      benchmark::DoNotOptimize(ClassifySector(bytes));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sectors) * 512);
}
BENCHMARK(BM_CachedReadAndClassify);

}  // namespace
}  // namespace snapsalvage

BENCHMARK_MAIN();
