#include "scan/rescued_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "scan/date_time.h"

namespace snapsalvage {

std::string RescuedFileName(int64_t startOffset) {
  uint64_t v = static_cast<uint64_t>(startOffset / 512);
  std::string name(8, 'A');
  for (int i = 7; i >= 0; --i) {
    name[static_cast<size_t>(i)] = static_cast<char>('A' + v % 26);
    v /= 26;
  }
  return name;
}

std::string RescuedFilePath(const ScanContext& context, int64_t startOffset, const char* extension) {
  return context.settings.outputFolder + RescuedFileName(startOffset) + extension;
}

namespace {

// Never truncate the source: an image file may sit in the output folder.
bool IsTheSource(const ScanContext& context, const std::string& path) {
  dev_t device{};
  ino_t inode{};
  struct stat st {};
  return context.source.IsOpen() && context.source.source->FileIdentity(device, inode) &&
         stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes through a callback that hands out consecutive pieces of the content.
template <typename Producer>
bool WriteFile(ScanContext& context, const std::string& path, bool count, Producer produce) {
  if (IsTheSource(context, path)) {
    ++context.failedWrites;
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ++context.failedWrites;
    return false;
  }
  const bool written = produce(fd);
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    unlink(path.c_str());  // a half-written file would pass for a rescued one
    ++context.failedWrites;
    return false;
  }
  if (count) ++context.savedFiles;
  return true;
}

}  // namespace

bool WriteRescuedFile(ScanContext& context, const std::string& path,
                      std::span<const uint8_t> content, bool count) {
  return WriteFile(context, path, count,
                   [&](int fd) { return WriteAll(fd, content.data(), content.size()); });
}

bool WriteRescuedRun(ScanContext& context, const std::string& path,
                     const std::vector<int64_t>& sectors, int64_t length, bool count) {
  const int64_t s = context.bytesPerSector;
  return WriteFile(context, path, count, [&](int fd) {
    std::vector<uint8_t> sector(static_cast<size_t>(s));
    int64_t left = length;
    for (size_t i = 0; i < sectors.size() && left > 0; ++i) {
      // A sector that cannot be read again fails the file rather than
      // leaving a hole of stale bytes in it.
      if (context.Read(sector.data(), static_cast<int32_t>(s), sectors[i] * s) != 0) return false;
      const int64_t piece = left < s ? left : s;
      if (!WriteAll(fd, sector.data(), static_cast<size_t>(piece))) return false;
      left -= piece;
    }
    return left == 0;
  });
}

void StampFileTime(const std::string& path, double dateTime) {
  if (dateTime < 0) return;
  const CivilDateTime t = DecodeDateTime(dateTime);
  if (t.year < 1980 || t.year > 2099) return;
  struct tm local {};
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second / 2 * 2;  // FAT time counts in two-second steps
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string PercentText(int64_t done, int64_t total) {
  std::string text = std::to_string(done * 10000 / total);
  while (text.size() < 3) text.insert(0, "0");
  text.insert(text.size() - 2, ".");
  return text + "%";
}

}  // namespace snapsalvage
