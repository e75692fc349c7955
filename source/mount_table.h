#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snapsalvage {

// One line of the kernel's mount table (/proc/self/mountinfo), its fields
// unescaped but the super options, whose values are escaped once more.
struct MountEntry {
  int id = -1;
  dev_t device = 0;  // the superblock's; a btrfs subvolume's files show another
  std::string root;  // the folder of the file system seen at the mount point
  std::string mountPoint;
  std::string type;          // "ext4", "fuseblk", "fuse.sshfs"
  std::string source;        // as the mounter named it: "/dev/sda1", an image, "sshfs#host:"
  std::string superOptions;  // "rw,upperdir=/x,..." as the kernel wrote them
};

// The entries of a table in mountinfo's format. A line that does not hold
// one is left out.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// mountinfo's octal escapes ("\040" a space) turned back into their bytes.
std::string UnescapeMountField(std::string_view field);

// The value of a super option ("upperdir" of an overlay), unescaped; none when
// the option is absent.
std::optional<std::string> MountOption(const MountEntry& entry, std::string_view name);

// What a mount's file system keeps its bytes on, as far as its entry tells.
enum class MountRestsOn {
  Memory,       // memory or the kernel's own tables: nothing that could be a source
  OwnDevice,    // its device number names it, as sysfs follows it
  BlockDevice,  // `path`, the block device numbered `device`
  File,         // `path`, a regular file: an image the file system lives in
  Folder,       // `path`: its writes go there (an overlay's upper folder, a FUSE mirror)
  Unknown,      // a source that names nothing here, on an anonymous device
};

struct MountBacking {
  MountRestsOn kind = MountRestsOn::Unknown;
  std::string path;
  dev_t device = 0;
};

// stat's answer for a path, false when it cannot be had: how the system
// looks, given to the decision so that tests can lay out their own.
using PathLookup = std::function<bool(const std::string& path, struct stat& st)>;

MountBacking WhatMountRestsOn(const MountEntry& entry, const PathLookup& lookup);

// The mount holding a file: the one with its mount id where the kernel gives
// that id, else among those of its device number the one whose mount point is
// the deepest folder above its path (canonical). Null when none fits.
const MountEntry* PickMount(const std::vector<MountEntry>& table, std::optional<int> mountId,
                            dev_t device, const std::string& path);

// This process's mount table; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();

// The mount holding path in table, by statx's mount id or else its device
// number; null when path cannot be examined or no entry fits.
const MountEntry* FindMountOf(const std::vector<MountEntry>& table, const std::string& path);

}  // namespace snapsalvage
