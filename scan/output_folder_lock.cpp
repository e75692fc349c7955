#include "scan/output_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace snapsalvage {

namespace {

// "PID (command line)" of the process holding a flock on the inode, from
// /proc/locks, whose lines read "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"
// with the device's numbers in hexadecimal.
std::string LockHolder(const struct stat& folder) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, place;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> place) || kind != "FLOCK") continue;
    unsigned major_ = 0, minor_ = 0;
    unsigned long long inode = 0;
    if (std::sscanf(place.c_str(), "%x:%x:%llu", &major_, &minor_, &inode) != 3) continue;
    if (inode != folder.st_ino || makedev(major_, minor_) != folder.st_dev) continue;
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
    while (!command.empty() && command.back() == '\0') command.pop_back();
    for (char& c : command)
      if (c == '\0') c = ' ';
    return pid + (command.empty() ? "" : " (" + command + ")");
  }
  return {};
}

}  // namespace

OutputFolderLock::~OutputFolderLock() {
  if (fd_ >= 0) close(fd_);
}

bool OutputFolderLock::Acquire(const std::string& folder, std::string& holder) {
  holder.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return true;
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return true;  // a file system without locks
  struct stat st {};
  if (fstat(fd_, &st) == 0) holder = LockHolder(st);
  close(fd_);
  fd_ = -1;
  return false;
}

}  // namespace snapsalvage
