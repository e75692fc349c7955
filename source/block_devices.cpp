/*
 * Builds the drive list from sysfs. Each block-class entry with a positive size becomes a
 * BlockDeviceEntry, joined with the file-system label that udev's by-label links point to, and the
 * list is then sorted by path. SizeText renders sizes in binary units.
 */
#include "source/block_devices.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace snapsalvage {

namespace fs = std::filesystem;

// Divides by 1024 until below 1024 or at PiB. Bytes and values of 100 or more show no decimal:
// 1536 gives "1.5 KiB", 1023 gives "1023 B".
std::string SizeText(int64_t bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 || value >= 100 ? "%.0f %s" : "%.1f %s", value,
                kUnits[unit]);
  return text;
}

std::string BlockDeviceEntry::DisplayText() const {
  std::string text = path + "  " + SizeText(bytes);
  if (!label.empty()) text += "  [" + label + "]";
  return text;
}

std::vector<BlockDeviceEntry> ListBlockDevices(const std::string& sysClassBlock,
                                               const std::string& byLabel) {
  std::error_code ec;
  // Labels: /dev/disk/by-label/NAME -> ../../sdb1 (names are escaped by udev; shown as they are).
  std::map<std::string, std::string> labels;
  // The map is keyed by the device name each link resolves to, such as sdb1; a missing by-label
  // folder leaves it empty instead of throwing, as errors go to ec.
  for (const auto& link : fs::directory_iterator(byLabel, ec)) {
    const fs::path target = fs::canonical(link.path(), ec);
    if (!ec) labels[target.filename().string()] = link.path().filename().string();
  }
  std::vector<BlockDeviceEntry> devices;
  for (const auto& entry : fs::directory_iterator(sysClassBlock, ec)) {
    const std::string name = entry.path().filename().string();
    // Devices of no storage of their own, or ramdisks nobody rescues from.
    if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) continue;
    std::ifstream sizeFile(entry.path() / "size");
    int64_t sectors = 0;
    if (!(sizeFile >> sectors) || sectors <= 0) continue;
    BlockDeviceEntry device;
    device.path = "/dev/" + name;
    device.bytes = sectors * 512;  // sysfs counts 512-byte units whatever the sector size
    device.partition = fs::exists(entry.path() / "partition", ec);
    if (const auto it = labels.find(name); it != labels.end()) device.label = it->second;
    devices.push_back(device);
  }
  // Plain string order puts /dev/sda before /dev/sda1, which keeps a disk ahead of its partitions.
  std::sort(devices.begin(), devices.end(),
            [](const BlockDeviceEntry& a, const BlockDeviceEntry& b) { return a.path < b.path; });
  return devices;
}

}  // namespace snapsalvage
