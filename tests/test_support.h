#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "operations/rescue.h"
#include "scan/found_file.h"
#include "scan/scan_context.h"
#include "scan/sector_bitmap.h"
#include "settings/scan_settings.h"
#include "source/source_device.h"

namespace snapsalvage::testing {

// The sector of every image the tests make.
inline constexpr int64_t kS = 512;

// An image of SECTORS sectors, each filled with its own number (mod 256):
// which sectors a reader took shows in the bytes it returns.
std::vector<uint8_t> SectorNumbered(int sectors);

// A memory source that fails every read touching one of its bad sectors, and
// counts the reads that reach it.
class FaultySource : public SectorSource {
 public:
  FaultySource(std::vector<uint8_t> bytes, std::set<int64_t> badSectors = {},
               int64_t sectorSize = 512)
      : memory_(std::move(bytes)), bad_(std::move(badSectors)), sectorSize_(sectorSize) {}
  int64_t Size() const override { return memory_.Size(); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++reads;
    for (int64_t s = offset / sectorSize_; s * sectorSize_ < offset + count; ++s)
      if (bad_.count(s)) return -1;
    return memory_.ReadAt(destination, count, offset);
  }
  int reads = 0;

 private:
  MemorySource memory_;
  std::set<int64_t> bad_;
  int64_t sectorSize_;
};

// A temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return path_; }  // ends with '/'
  std::vector<std::string> Files() const;            // names, sorted
  std::vector<uint8_t> Read(const std::string& name) const;

 private:
  std::string path_;
};

// An in-memory source open in a SourceDevice with a plain 512-byte geometry,
// a bitmap and a context ready for a carver call.
struct CarverBench {
  explicit CarverBench(std::vector<uint8_t> image, std::set<int64_t> badSectors = {});
  FaultySource* source;  // owned by device
  SourceDevice device;
  ScanSettings settings;
  SectorBitmap bitmap;
  ScanObserver observer;
  RecoveryView view;
  ScanContext context;
  TempFolder output;
};

// A bench on which exactly the types in `kTypes` (kType… bits) are chosen.
template <uint32_t kTypes>
struct ChosenTypesBench : CarverBench {
  explicit ChosenTypesBench(std::vector<uint8_t> image, std::set<int64_t> badSectors = {})
      : CarverBench(std::move(image), std::move(badSectors)) {
    settings.typeMask = kTypes;
  }
};

// A bench under the extended rules, every type chosen.
struct ExtendedBench : CarverBench {
  explicit ExtendedBench(std::vector<uint8_t> image, std::set<int64_t> badSectors = {})
      : CarverBench(std::move(image), std::move(badSectors)) {
    settings.rules = RuleSet::Extended;
  }
};

// The sectors marked in the bench's bitmap, in order.
std::vector<int64_t> MarkedSectors(const CarverBench& bench);
// The one record a bench's carver left, or null when it left none or several.
const RescuedRecord* OnlyRecord(CarverBench& bench);

// `count` sector numbers from `first` on, leaving out those in `except`.
std::vector<int64_t> SectorSpan(int64_t first, int64_t count, const std::set<int64_t>& except = {});

// How many 512-byte sectors `bytes` bytes fill.
int64_t SectorsFor(int64_t bytes);

// `sectors` sectors of `filler` with each file copied from its sector on,
// cut where the image ends.
std::vector<uint8_t> ImageWith(
    int64_t sectors, std::initializer_list<std::pair<int64_t, std::vector<uint8_t>>> files,
    uint8_t filler = 0x00);

// `sectors` sectors of `filler` with the file laid from sector `at` on,
// stepping over the sectors in `holes` and cut where the image ends.
std::vector<uint8_t> ImageWithHoles(int64_t sectors, int64_t at, const std::vector<uint8_t>& bytes,
                                    const std::set<int64_t>& holes, uint8_t filler = 0x00);

// The name of the file rescued from `sector` on, with `extension` (".JPG").
std::string OutputName(int64_t sector, const char* extension);

// Bytes made by outside tools, kept on disk under `key` (the command or
// script that makes them, and anything else that decides them) from one test
// process to the next. `make` runs only for a new key; an empty answer (a
// tool missing) is not kept.
std::vector<uint8_t> KeptFixture(const std::string& key,
                                 const std::function<std::vector<uint8_t>()>& make);

// A file written by ffmpeg with `arguments` to a name ending in `extension`.
// Kept as KeptFixture keeps it; empty when ffmpeg is missing.
const std::vector<uint8_t>& FfmpegFile(const std::string& arguments, const std::string& extension);

// A file made by real tools: the shell script runs in a fresh folder and
// leaves the file there as "out". Kept as KeptFixture keeps it, keyed also by
// the content of the files in `inputs` (a maker script of ours it runs);
// empty when a tool is missing.
const std::vector<uint8_t>& MadeByScript(const std::string& script,
                                         const std::vector<std::string>& inputs = {});

// A file's modification time as local "YYYY-MM-DD HH:MM:SS", or "missing".
std::string LocalFileTime(const std::string& path);

// Tests that compare texts run in English, whatever the machine's locale.
void UseEnglishTexts();

// Points the validator process at the one this build made, wherever the
// tests run from.
void UseBuiltValidator();

std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A real JPEG made by the IJG encoder: width x height of smooth noise, with an
// optional APP1 EXIF segment carrying DateTimeOriginal.
std::vector<uint8_t> MakeJpeg(int width, int height, const std::string& dateTimeOriginal = "",
                              bool bigEndianExif = false);
// The same in grey (1 component), RGB (3) or CMYK (4), baseline or progressive.
std::vector<uint8_t> MakeJpegOf(int width, int height, int components, bool progressive);

// A whole scan over a source held in memory, with the choices of a plain
// rescue of every sector into a temporary folder, dates unlimited.
struct ScanBench {
  explicit ScanBench(std::vector<uint8_t> image);
  explicit ScanBench(std::unique_ptr<SectorSource> source);
  ScanCheck Check() { return CheckScanRequest(request, device, choices, settings); }
  ScanSummary Run(ScanObserver& observer);
  ScanSummary Run();

  SourceDevice device;
  ClusterChoices choices;
  ScanRequest request;
  ScanSettings settings;
  CandidateList candidates;
  ScanControl control;
  TempFolder output;
};

// Lays `file` at sector 8 of an image and rescues the whole image twice with
// the types in `typeMask` chosen (a plain rescue's by default): the classic rules must write
// nothing, the extended ones exactly `file`, named `extension`, with `verdict`. `check`, when
// given, is then asked about the rescued file's path (a real tool's opinion of it, say).
void ExpectOnlyTheExtendedRulesRescue(const std::vector<uint8_t>& file, const char* extension,
                                      Verdict verdict, uint32_t typeMask = kTypeJpeg | kTypeRaw,
                                      const std::function<void(const std::string&)>& check = {});

// A file found at `startOffset`, its `length` bytes read from `sectors` of
// 512 bytes, for the output step.
inline FoundFile FoundOnSectors(int64_t startOffset, const SectorList& sectors, int64_t length,
                                const char* extension = ".BIN") {
  return {.place = {.startOffset = startOffset,
                    .extents = ExtentsOf(sectors, 512, length),
                    .length = length},
          .extension = extension};
}
// The same for bytes held in memory, of no known place on the source.
inline FoundFile FoundInMemory(int64_t startOffset, std::span<const uint8_t> bytes,
                               const char* extension = ".JPG") {
  return {.place = {.startOffset = startOffset, .length = static_cast<int64_t>(bytes.size())},
          .extension = extension,
          .bytes = bytes};
}

}  // namespace snapsalvage::testing
