#include "scan/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace snapsalvage {

namespace {
constexpr char kTemporaryPrefix[] = ".snapsalvage-";
constexpr char kTemporarySuffix[] = ".partial";
}  // namespace

std::string TemporaryName(const std::string& name) {
  return kTemporaryPrefix + name + kTemporarySuffix;
}

bool IsTemporaryName(const std::string& entry) {
  const std::string prefix = kTemporaryPrefix, suffix = kTemporarySuffix;
  return entry.size() > prefix.size() + suffix.size() && entry.starts_with(prefix) &&
         entry.ends_with(suffix) && entry.find('/') == std::string::npos;
}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) close(fd_);
}

bool OutputFolder::Open(const std::string& folder) {
  if (fd_ >= 0) close(fd_);
  fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd_ >= 0;
}

bool OutputFolder::OpenInside(const OutputFolder& parent, const std::string& name) {
  if (fd_ >= 0) close(fd_);
  fd_ = openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd_ >= 0;
}

OutputFolder::NameState OutputFolder::StateOf(const std::string& name) const {
  struct stat st {};
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NameState::Free : NameState::HeldByOther;
  return S_ISREG(st.st_mode) ? NameState::RegularFile : NameState::HeldByOther;
}

int OutputFolder::CreateTemporary(const std::string& name, int mode) {
  const std::string temporary = TemporaryName(name);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(fd_, temporary.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Left by a run that was killed: a regular file is ours to remove.
    // Whatever else holds the name stays, and this file is not made.
    struct stat st {};
    if (fstatat(fd_, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        unlinkat(fd_, temporary.c_str(), 0) == 0)
      fd = openat(fd_, temporary.c_str(), kFlags, mode);
    else
      errno = EEXIST;
  }
  // The umask may take away what the mode gave; an output is readable.
  if (fd >= 0) (void)fchmod(fd, static_cast<mode_t>(mode));
  return fd;
}

bool OutputFolder::Commit(const std::string& name) {
  // rename replaces a directory entry: whatever stood under the name, even
  // a link planted there since it was checked, is not followed.
  return renameat(fd_, TemporaryName(name).c_str(), fd_, name.c_str()) == 0;
}

void OutputFolder::Discard(const std::string& name) {
  const int saved = errno;
  unlinkat(fd_, TemporaryName(name).c_str(), 0);
  errno = saved;
}

void OutputFolder::Sync() const {
  if (fd_ >= 0) fsync(fd_);
}

int OutputFolder::RefusesFiles() {
  int fd = openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  if (fd < 0) {
    const std::string probe = "probe-" + std::to_string(getpid());
    fd = CreateTemporary(probe, 0600);
    if (fd < 0) return errno;
    Discard(probe);
  }
  close(fd);
  return 0;
}

int OutputFolder::RemoveLeftovers() {
  if (fd_ < 0) return 0;
  const int listing = dup(fd_);
  if (listing < 0) return 0;
  DIR* dir = fdopendir(listing);
  if (!dir) {
    close(listing);
    return 0;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir))
    if (IsTemporaryName(entry->d_name)) leftovers.emplace_back(entry->d_name);
  closedir(dir);
  int removed = 0;
  for (const std::string& name : leftovers) {
    struct stat st {};
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        unlinkat(fd_, name.c_str(), 0) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace snapsalvage
