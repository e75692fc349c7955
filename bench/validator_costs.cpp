// What a file costs in the validator process, against decoding it here:
// the round trip of a request the validator answers without decoding (the
// price of the process boundary alone, by size), the validator's own
// decodes, and libjpeg's validation decode in this process of the same
// photo, the work that would move there.
//   validator_costs JPEG WEBP HEIC   (SNAPSALVAGE_VALIDATOR names the
//   validator when it does not sit beside this program)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "carvers/images/jpeg.h"
#include "scan/file_bytes.h"
#include "scan/validator_process.h"

using namespace snapsalvage;

namespace {

std::vector<uint8_t> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> jpeg, webp, heic;

void RoundTrip(benchmark::State& state) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state)
    if (MemoryFileBytes file(bytes); AskValidator("unknown", file) != ValidatorAnswer::Failed)
      state.SkipWithError("the validator answered an unknown kind");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RoundTrip)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void ValidatorDecodes(benchmark::State& state, DecoderKind kind, const std::vector<uint8_t>* file) {
  for (auto _ : state)
    if (ValidateInProcess(kind, *file) != ValidatorAnswer::Decoded)
      state.SkipWithError("the validator did not decode the file");
}
BENCHMARK_CAPTURE(ValidatorDecodes, webp, DecoderKind::Webp, &webp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ValidatorDecodes, heif, DecoderKind::Heif, &heic)->Unit(benchmark::kMillisecond);

void JpegDecodeHere(benchmark::State& state) {
  for (auto _ : state) {
    int32_t width = 0, height = 0;
    if (DecodeJpeg(jpeg, width, height) != JpegDecodeResult::Decoded)
      state.SkipWithError("the photo did not decode");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(jpeg.size()));
}
BENCHMARK(JpegDecodeHere)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: validator_costs JPEG WEBP HEIC\n");
    return 2;
  }
  jpeg = Read(argv[1]);
  webp = Read(argv[2]);
  heic = Read(argv[3]);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
