// What the first-pass carver of one candidate reads from the source, against
// the sectors of the file it rescues: the walk alone (no output folder, so
// nothing is copied back) and then with the rescued file written.
//   media_asf_reads IMAGE SECTOR [OUTPUT_FOLDER]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "scan/scan_context.h"
#include "scan/sector_bitmap.h"
#include "settings/scan_settings.h"
#include "source/sector_source.h"
#include "source/source_device.h"

namespace snapsalvage {
namespace {

// Wraps another sector source and counts every ReadAt call and the bytes it returned, so the
// carver's reads that reach the source can be measured.
class CountingSource : public SectorSource {
 public:
  explicit CountingSource(std::unique_ptr<SectorSource> inner) : inner_(std::move(inner)) {}
  int64_t Size() const override { return inner_->Size(); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++reads;
    const int64_t got = inner_->ReadAt(destination, count, offset);
    // A failed or empty read adds a call but no bytes.
    if (got > 0) bytes += got;
    return got;
  }
  int64_t reads = 0;
  int64_t bytes = 0;

 private:
  std::unique_ptr<SectorSource> inner_;
};

// One carve's results: the classified code, the sectors the bitmap marked as the file's, the reads
// and sectors that reached the source, the time taken, and the count of files saved.
struct Outcome {
  int32_t code = 0;
  int64_t fileSectors = 0;
  int64_t reads = 0;
  int64_t sectorsRead = 0;
  double seconds = 0;
  int32_t saved = 0;
};

// Opens the image, classifies the sector at `sector` and runs that code's carver there once, on a
// fresh device and bitmap; false when the image will not open, the sector cannot be read, or no
// carver serves its code.
bool RunCandidate(const std::string& image, int64_t sector, const std::string& folder,
                  Outcome& outcome) {
  OpenError error = OpenError::None;
  auto file = OpenFileSource(image, error);
  if (!file) return false;
  auto counting = std::make_unique<CountingSource>(std::move(file));
  // Moving the owner does not move the object, so `counter` keeps reaching the source after the
  // device takes it.
  CountingSource* counter = counting.get();
  SourceDevice device;
  if (OpenSourceFrom(device, std::move(counting), false, image).failureSlot != UiSlot::None)
    return false;
  // Whole 512-byte sectors only: a trailing partial sector is not counted, so 1,000,000 bytes give
  // 1953 sectors and a last index of 1952.
  const int64_t lastSector = counter->Size() / 512 - 1;
  ScanSettings settings;
  settings.outputFolder = folder;
  SectorBitmap bitmap(lastSector);
  ScanObserver observer;
  RecoveryView view;
  ScanContext context{device, settings, bitmap, observer, view, 512, 1, -1, lastSector};

  uint8_t first[512];
  if (context.Read(first, 512, sector * 512) != 0) return false;
  outcome.code = ClassifySector(first);
  const CarveFunction carve = CarverFor(static_cast<FileTypeCode>(outcome.code));
  if (carve == nullptr) return false;

  device.cache.valid = false;  // the carver starts from a cold read-ahead window
  // The classification read above is left out of the counts, which restart just before the carve.
  counter->reads = counter->bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  carve(context, sector * 512);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.reads = counter->reads;
  outcome.sectorsRead = counter->bytes / 512;
  outcome.saved = context.savedFiles;
  // The file's size in sectors is what the carver marked in the bitmap, tested sector by sector
  // over the whole image.
  for (int64_t n = 0; n <= lastSector; ++n) outcome.fileSectors += bitmap.IsSectorMarked(n) ? 1 : 0;
  return true;
}

// The percentage is sectors read over file sectors, 0 when nothing was marked: 40 sectors read of
// a 4000-sector file print 1.00%.
void Print(const char* what, const Outcome& o) {
  std::printf(
      "%-18s code %d, file %lld sectors, %lld device reads, %lld sectors read (%.2f%%), %.2f s, "
      "saved %d\n",
      what, o.code, static_cast<long long>(o.fileSectors), static_cast<long long>(o.reads),
      static_cast<long long>(o.sectorsRead),
      o.fileSectors
          ? 100.0 * static_cast<double>(o.sectorsRead) / static_cast<double>(o.fileSectors)
          : 0.0,
      o.seconds, o.saved);
}

}  // namespace
}  // namespace snapsalvage

int main(int argc, char** argv) {
  using namespace snapsalvage;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IMAGE SECTOR [OUTPUT_FOLDER]\n", argv[0]);
    return 1;
  }
  const std::string image = argv[1];
  // std::stoll throws on an argument that is not a number, which ends the program.
  const int64_t sector = std::stoll(argv[2]);
  Outcome walk;
  // A folder that cannot exist keeps anything from being written, so this run times the walk
  // alone.
  if (!RunCandidate(image, sector, "/nonexistent-folder/", walk)) {
    std::fprintf(stderr, "no first-pass candidate at sector %lld\n",
                 static_cast<long long>(sector));
    return 1;
  }
  Print("walk only:", walk);
  if (argc > 3) {
    std::string folder = argv[3];
    // The folder is passed with a trailing slash, as the walk-only run's is.
    if (folder.back() != '/') folder += '/';
    Outcome written;
    if (!RunCandidate(image, sector, folder, written)) return 1;
    Print("walk and copy:", written);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux and is the peak over every run so far.
  std::printf("peak memory %ld KiB\n", usage.ru_maxrss);
  return 0;
}
