#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapsalvage {

// A disk or partition of this machine, as the drive list shows it.
struct BlockDeviceEntry {
  std::string path;  // /dev/sdb1
  int64_t bytes = 0;
  std::string label;  // file-system label, may be empty
  bool partition = false;
  std::string DisplayText() const;  // path, size and label
};

// The machine's block devices from /sys/class/block, disks before their
// partitions, in name order. Devices the user cannot open are listed too:
// opening them is what reports the missing permission.
std::vector<BlockDeviceEntry> ListBlockDevices(
    const std::string& sysClassBlock = "/sys/class/block",
    const std::string& byLabel = "/dev/disk/by-label");

// "7.5 GiB", "512 MiB", "900 KiB"
std::string SizeText(int64_t bytes);

}  // namespace snapsalvage
