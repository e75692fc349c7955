#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "source/sector_source.h"

namespace snapsalvage {

int64_t MemorySource::ReadAt(void* destination, int64_t count, int64_t offset) {
  if (offset < 0 || count < 0) return -1;
  if (offset >= Size()) return 0;
  const int64_t n = std::min(count, Size() - offset);
  std::memcpy(destination, bytes_.data() + offset, static_cast<size_t>(n));
  return n;
}

namespace {

class FileSource : public SectorSource {
 public:
  FileSource(int fd, int64_t size, uint32_t sectorSize, const struct stat& st)
      : fd_(fd), size_(size), sectorSize_(sectorSize), st_(st) {}
  ~FileSource() override { close(fd_); }

  int64_t Size() const override { return size_; }

  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    if (offset < 0 || count < 0) return -1;
    auto* out = static_cast<uint8_t*>(destination);
    int64_t done = 0;
    while (done < count) {
      const ssize_t got = pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  uint32_t ReportedSectorSize() const override { return sectorSize_; }

  StorageIdentity Storage() const override { return SourceStorage(st_); }

  bool FileIdentity(dev_t& device, ino_t& inode) const override {
    device = st_.st_dev;
    inode = st_.st_ino;
    return true;
  }

 private:
  int fd_;
  int64_t size_;
  uint32_t sectorSize_;
  struct stat st_;
};

}  // namespace

std::unique_ptr<SectorSource> OpenFileSource(const std::string& path, OpenError& error) {
  error = OpenError::CannotOpen;
  // Read-only, always: nothing in this program opens a source any other way.
  // Without blocking, so that a FIFO or a terminal is refused instead of
  // waiting forever for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int why = errno;
    // A socket cannot be opened at all: what it is says more than ENXIO.
    struct stat st {};
    if (why == ENXIO && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      error = OpenError::NotFileOrDevice;
    else if (why == EACCES || why == EPERM)
      error = OpenError::AccessDenied;
    errno = why;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    const int why = errno;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode))
      error = OpenError::NotFileOrDevice;
    close(fd);
    errno = why;
    return nullptr;
  }
  // Reads of what is left may block as reads of a file or disk should.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool isDevice = S_ISBLK(st.st_mode);
  int64_t size = -1;
  uint32_t sectorSize = 0;
  if (isDevice) {
    uint64_t bytes = 0;
    int logical = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = static_cast<int64_t>(bytes);
    if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0)
      sectorSize = static_cast<uint32_t>(logical);
  } else {
    size = lseek(fd, 0, SEEK_END);
  }
  if (size < 0) {
    close(fd);
    error = OpenError::NoLength;
    return nullptr;
  }
  error = OpenError::None;
  return std::make_unique<FileSource>(fd, size, sectorSize, st);
}

}  // namespace snapsalvage
