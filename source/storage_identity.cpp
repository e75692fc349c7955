#include "source/storage_identity.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "source/mount_table.h"

namespace snapsalvage {

namespace {

namespace fs = std::filesystem;

fs::path SysfsNode(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "MAJ:MIN" from a sysfs dev file.
bool ReadDevNumber(const fs::path& file, dev_t& out) {
  std::ifstream in(file);
  unsigned major_ = 0, minor_ = 0;
  char colon = 0;
  if (!(in >> major_ >> colon >> minor_) || colon != ':') return false;
  out = makedev(major_, minor_);
  return true;
}

// A partition shares its disk's storage, and a disk every partition's: any
// of them as the output would write onto the source.
std::vector<dev_t> DevicesSharingStorage(dev_t device) {
  std::vector<dev_t> devices{device};
  std::error_code ec;
  fs::path node = fs::canonical(SysfsNode(device), ec);
  if (ec) return devices;
  fs::path disk = fs::exists(node / "partition", ec) ? node.parent_path() : node;
  dev_t number{};
  if (ReadDevNumber(disk / "dev", number) && number != device) devices.push_back(number);
  for (const auto& entry : fs::directory_iterator(disk, ec)) {
    if (fs::exists(entry.path() / "partition", ec) && ReadDevNumber(entry.path() / "dev", number) &&
        number != device)
      devices.push_back(number);
  }
  return devices;
}

// The regular file a loop device reads and writes, or the block device
// behind it (then `behind` is its number and the file is not kept).
struct Backing {
  std::pair<dev_t, ino_t> file{};
  dev_t behind = 0;
};

// The loop driver hands out device numbers in the kernel's own encoding.
dev_t DecodeKernelDevice(uint64_t encoded) {
  return makedev((encoded & 0xfff00) >> 8, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}

// The loop driver's answer where the device can be opened; else the path
// sysfs keeps, which is all a user without access to /dev/loopN has. Opened
// read-only and without blocking: nothing is asked of the device but this.
bool FindBacking(dev_t device, Backing& out) {
  std::error_code ec;
  const fs::path node = fs::canonical(SysfsNode(device), ec);
  // Only an attached loop device has a loop directory.
  if (ec || !fs::is_directory(node / "loop", ec)) return false;
  const std::string path = "/dev/" + node.filename().string();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    loop_info64 info{};
    const bool answered = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device &&
                          ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    close(fd);
    if (answered) {
      out.file = {DecodeKernelDevice(info.lo_device), static_cast<ino_t>(info.lo_inode)};
      out.behind = DecodeKernelDevice(info.lo_rdevice);
      return true;
    }
  }
  std::ifstream in(node / "loop" / "backing_file");
  std::string backingPath;
  struct stat st {};
  if (!std::getline(in, backingPath) || stat(backingPath.c_str(), &st) != 0) return false;
  out.file = {st.st_dev, st.st_ino};
  out.behind = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
  return true;
}

// Adds start and every device sharing its storage, and follows each loop
// device among them: a device behind it holds its bytes; a backing file
// does, and for writes so does the device holding that file, since writing
// the file writes there. Each device is taken once, so any stack of loops,
// even one over a file on its own file system, ends. Returns the devices
// holding backing files, for writes.
std::vector<dev_t> Follow(StorageIdentity& identity, dev_t start, bool writes) {
  std::vector<dev_t> pending{start}, holders;
  while (!pending.empty()) {
    const dev_t next = pending.back();
    pending.pop_back();
    if (identity.devices.count(next)) continue;
    for (const dev_t device : DevicesSharingStorage(next)) {
      Backing backing;
      if (!identity.devices.insert(device).second || !FindBacking(device, backing)) continue;
      if (backing.behind != 0) {
        pending.push_back(backing.behind);
        continue;
      }
      identity.files.insert(backing.file);
      if (!writes) continue;
      pending.push_back(backing.file.first);
      holders.push_back(backing.file.first);
    }
  }
  return holders;
}

bool StatPath(const std::string& path, struct stat& st) {
  return stat(path.c_str(), &st) == 0;
}

// Where writes land, through sysfs and the mount table. Each step is one
// device, file or folder deeper; a chain longer than any real stack (a FUSE
// mirror of a folder inside itself) cannot be told.
class WriteWalk {
 public:
  WriteWalk(StorageIdentity& identity, std::string& unknownMount)
      : identity_(identity), unknownMount_(unknownMount), table_(ReadMountTable()) {}

  void IntoPath(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    const MountEntry* mount = FindMountOf(table_, path);
    IntoDevice(st.st_dev);
    if (mount) IntoMount(*mount);
  }

 private:
  static constexpr int kMaxDepth = 16;

  // A backing file on an anonymous device (a btrfs or FUSE file system) is
  // followed through the mount that device belongs to.
  void IntoDevice(dev_t device) {
    for (const dev_t holder : Follow(identity_, device, true)) {
      if (major(holder) != 0) continue;
      if (const MountEntry* mount = PickMount(table_, std::nullopt, holder, "")) IntoMount(*mount);
    }
  }

  void IntoMount(const MountEntry& mount) {
    if (depth_ >= kMaxDepth) return Unknown(mount);
    ++depth_;
    const MountBacking backing = WhatMountRestsOn(mount, StatPath);
    struct stat st {};
    switch (backing.kind) {
      case MountRestsOn::Memory:
      case MountRestsOn::OwnDevice:
        break;
      case MountRestsOn::BlockDevice:
        IntoDevice(backing.device);
        break;
      case MountRestsOn::File:
        if (stat(backing.path.c_str(), &st) == 0) identity_.files.insert({st.st_dev, st.st_ino});
        IntoPath(backing.path);
        break;
      case MountRestsOn::Folder:
        IntoPath(backing.path);
        break;
      case MountRestsOn::Unknown:
        Unknown(mount);
        break;
    }
    --depth_;
  }

  void Unknown(const MountEntry& mount) {
    if (unknownMount_.empty()) unknownMount_ = mount.source;
  }

  StorageIdentity& identity_;
  std::string& unknownMount_;
  const std::vector<MountEntry> table_;
  int depth_ = 0;
};

template <typename Set>
bool ShareAny(const Set& a, const Set& b) {
  return std::any_of(a.begin(), a.end(), [&b](const auto& x) { return b.count(x) > 0; });
}

}  // namespace

bool StorageIdentity::Overlaps(const StorageIdentity& other) const {
  return ShareAny(devices, other.devices) || ShareAny(files, other.files);
}

StorageIdentity SourceStorage(const struct stat& opened) {
  StorageIdentity identity;
  if (S_ISBLK(opened.st_mode))
    Follow(identity, opened.st_rdev, false);
  else
    identity.files.insert({opened.st_dev, opened.st_ino});
  return identity;
}

StorageIdentity WhereWritesLand(const std::string& folder, std::string* unknownMount) {
  StorageIdentity identity;
  std::string unknown;
  WriteWalk(identity, unknown).IntoPath(folder);
  if (unknownMount) *unknownMount = unknown;
  return identity;
}

bool IsSameFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace snapsalvage
