// What a media carver reads of a long file: the file laid in an image after
// two empty sectors and followed by eight, carved once with no output folder
// (the walk alone) and once writing the rescued file, counting the reads
// that reach the source and the peak memory.
//   media_reads FILE
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "scan/rescued_output.h"
#include "scan/scan_context.h"
#include "source/source_device.h"

using namespace snapsalvage;

namespace {

// The sector size, and the zeros laid around the file in the image: two sectors before it, eight
// after.
constexpr int64_t kS = 512;
constexpr int64_t kLead = 2 * kS;
constexpr int64_t kTail = 8 * kS;

// Zeros, the file, zeros; the file is read from disk, never held whole.
class CountingFileSource : public SectorSource {
 public:
  CountingFileSource(int fd, int64_t fileSize) : fd_(fd), fileSize_(fileSize) {}
  // A 1000-byte file gives an image of 1024 + 1000 + 4096 = 6120 bytes.
  int64_t Size() const override { return kLead + fileSize_ + kTail; }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++calls;
    // The count is clipped to the image's end and never falls below zero; the whole span is
    // zeroed, then only its overlap with the file is filled from the descriptor.
    count = std::max<int64_t>(0, std::min(count, Size() - offset));
    auto* out = static_cast<uint8_t*>(destination);
    std::memset(out, 0, static_cast<size_t>(count));
    // The overlap in image offsets, read at the file offset less kLead: offset 512 with count 1024
    // over a 1000-byte file gives from 1024 and to 1536, so file bytes 0 to 511 land at out + 512.
    const int64_t from = std::max(offset, kLead), to = std::min(offset + count, kLead + fileSize_);
    for (int64_t at = from; at < to;) {
      const ssize_t n = pread(fd_, out + (at - offset), static_cast<size_t>(to - at), at - kLead);
      // A read error or an early end of file fails the whole call with -1; `bytes` keeps its
      // value, though the call was counted.
      if (n <= 0) return -1;
      at += n;
    }
    bytes += count;
    return count;
  }
  int64_t calls = 0;
  int64_t bytes = 0;

 private:
  int fd_;
  int64_t fileSize_;
};

struct Pass {
  int64_t calls, sectorsRead, saved;
  double seconds;
};

// Builds a fresh device, bitmap and context over the image, classifies the file's first sector and
// carves from the file's place after the lead; `outputFolder` decides whether a file is written.
Pass Carve(int fd, int64_t fileSize, const std::string& outputFolder) {
  auto owned = std::make_unique<CountingFileSource>(fd, fileSize);
  CountingFileSource* source = owned.get();
  SourceDevice device;
  OpenSourceFrom(device, std::move(owned), false, "bench");
  const int64_t last = source->Size() / kS - 1;
  ScanSettings settings;
  settings.outputFolder = outputFolder;
  SectorBitmap bitmap(last);
  ScanObserver observer;
  RecoveryView view;
  ScanContext context{device, settings, bitmap, observer, view, kS, 1, -1, last};
  // Straight from the file: the source's read-ahead stays cold.
  uint8_t first[kS] = {};
  // A failed read returns a zero-initialised Pass.
  if (pread(fd, first, kS, 0) < 0) return {};
  // A code with no carver leaves the pass with no reads and nothing saved.
  const CarveFunction carve = CarverFor(ClassifySector(first));
  const auto start = std::chrono::steady_clock::now();
  if (carve) carve(context, kLead);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {source->calls, source->bytes / kS, context.savedFiles, took.count()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: media_reads FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // lseek to the end gives the file's size; the position it leaves is never used, as every read is
  // a pread.
  const int64_t fileSize = lseek(fd, 0, SEEK_END);
  // The folder is named by the process ID so runs side by side do not share it.
  const std::string folder = std::filesystem::temp_directory_path().string() + "/media_reads." +
                             std::to_string(getpid()) + "/";
  std::filesystem::create_directory(folder);

  // The first pass aims at a subfolder that is never made, so nothing is written; the second
  // writes into the folder itself.
  const Pass walk = Carve(fd, fileSize, folder + "missing/");
  const Pass full = Carve(fd, fileSize, folder);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Only a single file in the folder counts as rescued; none or several give -1, which cannot
  // match the size, so the exit status is 1.
  const int64_t rescued = names.size() == 1 ? std::filesystem::file_size(folder + names[0]) : -1;
  std::filesystem::remove_all(folder);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("file: %lld bytes, %lld sectors\n", static_cast<long long>(fileSize),
              static_cast<long long>((fileSize + kS - 1) / kS));
  std::printf("walk: %lld reads, %lld sectors read, %.3f s\n", static_cast<long long>(walk.calls),
              static_cast<long long>(walk.sectorsRead), walk.seconds);
  std::printf("walk and write: %lld reads, %lld sectors read, %.3f s, rescued %s (%lld bytes)\n",
              static_cast<long long>(full.calls), static_cast<long long>(full.sectorsRead),
              full.seconds, names.size() == 1 ? names[0].c_str() : "nothing",
              static_cast<long long>(rescued));
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  // Success needs the rescued file to be exactly the source file's length.
  return rescued == fileSize ? 0 : 1;
}
