#include "source/mount_table.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace snapsalvage {

namespace {

// The kernel writes one space between fields and escapes any inside them, so
// an empty field stays a field.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseDevice(std::string_view text, dev_t& out) {
  const size_t colon = text.find(':');
  unsigned major_ = 0, minor_ = 0;
  if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), major_) ||
      !ParseNumber(text.substr(colon + 1), minor_))
    return false;
  out = makedev(major_, minor_);
  return true;
}

std::optional<MountEntry> ParseLine(std::string_view line) {
  const std::vector<std::string_view> fields = SplitOn(line, ' ');
  // id, parent, device, root, mount point, options, optional fields up to
  // the "-", then type, source and the super options.
  const auto dash = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(),
                              std::string_view("-"));
  if (fields.size() < 6 || fields.end() - dash < 3) return std::nullopt;
  MountEntry entry;
  if (!ParseNumber(fields[0], entry.id) || !ParseDevice(fields[2], entry.device))
    return std::nullopt;
  entry.root = UnescapeMountField(fields[3]);
  entry.mountPoint = UnescapeMountField(fields[4]);
  entry.type = UnescapeMountField(dash[1]);
  entry.source = UnescapeMountField(dash[2]);
  if (fields.end() - dash > 3) entry.superOptions = std::string(dash[3]);
  return entry;
}

// File systems in memory, or views of the kernel's own state: writing there
// reaches no disk, so none can be the source's.
constexpr std::array<std::string_view, 26> kMemoryTypes = {
    "tmpfs",      "ramfs",     "devtmpfs",   "rootfs",  "proc",        "sysfs",   "devpts",
    "mqueue",     "cgroup",    "cgroup2",    "pstore",  "bpf",         "tracefs", "debugfs",
    "securityfs", "hugetlbfs", "configfs",   "fusectl", "binfmt_misc", "autofs",  "efivarfs",
    "selinuxfs",  "nsfs",      "rpc_pipefs", "nfsd",    "sockfs",
};

bool IsMemoryType(std::string_view type) {
  return std::find(kMemoryTypes.begin(), kMemoryTypes.end(), type) != kMemoryTypes.end();
}

// A path that names something here. "//host/share" names a network share,
// relative names depend on where the mounter stood: neither is followed.
bool LocalPath(const std::string& path) {
  return path.size() > 1 && path[0] == '/' && path[1] != '/';
}

MountBacking RestsOn(MountRestsOn kind, std::string path = {}, dev_t device = 0) {
  return {kind, std::move(path), device};
}

bool IsFolderAbove(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // At most \377: a byte.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3) &&
        field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> table;
  for (std::string_view line : SplitOn(text, '\n')) {
    if (auto entry = ParseLine(line)) table.push_back(std::move(*entry));
  }
  return table;
}

std::optional<std::string> MountOption(const MountEntry& entry, std::string_view name) {
  for (std::string_view option : SplitOn(entry.superOptions, ',')) {
    if (option == name) return std::string();
    if (option.size() > name.size() && option.substr(0, name.size()) == name &&
        option[name.size()] == '=')
      return UnescapeMountField(option.substr(name.size() + 1));
  }
  return std::nullopt;
}

MountBacking WhatMountRestsOn(const MountEntry& entry, const PathLookup& lookup) {
  if (IsMemoryType(entry.type)) return RestsOn(MountRestsOn::Memory);
  struct stat st {};
  if (entry.type == "overlay") {
    // Writes land in the upper folder. One the mounter saw elsewhere (a
    // container's, made outside it) is out of reach: the overlay is then
    // taken by its device number, as every file system was before.
    const std::optional<std::string> upper = MountOption(entry, "upperdir");
    if (upper && LocalPath(*upper) && lookup(*upper, st) && S_ISDIR(st.st_mode))
      return RestsOn(MountRestsOn::Folder, *upper);
    return RestsOn(MountRestsOn::OwnDevice);
  }
  if (LocalPath(entry.source) && lookup(entry.source, st)) {
    if (S_ISBLK(st.st_mode)) return RestsOn(MountRestsOn::BlockDevice, entry.source, st.st_rdev);
    if (S_ISREG(st.st_mode)) return RestsOn(MountRestsOn::File, entry.source);
    if (S_ISDIR(st.st_mode)) return RestsOn(MountRestsOn::Folder, entry.source);
  }
  // A device the mounter named but this process cannot see (a container's
  // disk) still has its number; an anonymous one (FUSE, network, btrfs) says
  // nothing of where its bytes go.
  if (major(entry.device) != 0) return RestsOn(MountRestsOn::OwnDevice);
  return RestsOn(MountRestsOn::Unknown);
}

const MountEntry* PickMount(const std::vector<MountEntry>& table, std::optional<int> mountId,
                            dev_t device, const std::string& path) {
  if (mountId) {
    for (const MountEntry& entry : table)
      if (entry.id == *mountId) return &entry;
  }
  const MountEntry* best = nullptr;
  const MountEntry* any = nullptr;
  for (const MountEntry& entry : table) {
    if (entry.device != device) continue;
    if (!any) any = &entry;
    // Later lines lie on top of earlier ones at the same mount point.
    if (IsFolderAbove(entry.mountPoint, path) &&
        (!best || entry.mountPoint.size() >= best->mountPoint.size()))
      best = &entry;
  }
  return best ? best : any;
}

std::vector<MountEntry> ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

const MountEntry* FindMountOf(const std::vector<MountEntry>& table, const std::string& path) {
  std::optional<int> mountId;
  dev_t device = 0;
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return nullptr;
  device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (sx.stx_mask & STATX_MNT_ID) mountId = static_cast<int>(sx.stx_mnt_id);
  char resolved[PATH_MAX];
  const std::string canonical = realpath(path.c_str(), resolved) ? resolved : path;
  return PickMount(table, mountId, device, canonical);
}

}  // namespace snapsalvage
