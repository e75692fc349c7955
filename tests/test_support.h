#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/scan_settings.h"
#include "scan/scan_context.h"
#include "scan/sector_bitmap.h"
#include "source/source_device.h"

namespace snapsalvage::testing {

// A memory source that fails every read touching one of its bad sectors, and
// counts the reads that reach it.
class FaultySource : public SectorSource {
 public:
  FaultySource(std::vector<uint8_t> bytes, std::set<int64_t> badSectors = {}, int64_t sectorSize = 512)
      : memory_(std::move(bytes)), bad_(std::move(badSectors)), sectorSize_(sectorSize) {}
  int64_t Size() const override { return memory_.Size(); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++reads;
    for (int64_t s = offset / sectorSize_; s * sectorSize_ < offset + count; ++s)
      if (bad_.count(s)) return -1;
    return memory_.ReadAt(destination, count, offset);
  }
  int reads = 0;

 private:
  MemorySource memory_;
  std::set<int64_t> bad_;
  int64_t sectorSize_;
};

// A temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return path_; }  // ends with '/'
  std::vector<std::string> Files() const;            // names, sorted
  std::vector<uint8_t> Read(const std::string& name) const;

 private:
  std::string path_;
};

// An in-memory source open in a SourceDevice with a plain 512-byte geometry,
// a bitmap and a context ready for a carver call.
struct CarverBench {
  explicit CarverBench(std::vector<uint8_t> image, std::set<int64_t> badSectors = {});
  FaultySource* source;  // owned by device
  SourceDevice device;
  ScanSettings settings;
  SectorBitmap bitmap;
  ScanObserver observer;
  RecoveryView view;
  ScanContext context;
  TempFolder output;
};

// Tests that compare texts run in English, whatever the machine's locale.
void UseEnglishTexts();

std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A real JPEG made by the IJG encoder: width x height of smooth noise, with an
// optional APP1 EXIF segment carrying DateTimeOriginal.
std::vector<uint8_t> MakeJpeg(int width, int height, const std::string& dateTimeOriginal = "",
                              bool bigEndianExif = false);

}  // namespace snapsalvage::testing
