#include "tests/test_support.h"

#include <jpeglib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "texts/ui_text_table.h"

namespace snapsalvage::testing {

TempFolder::TempFolder() {
  char pattern[] = "/tmp/snapsalvage-test-XXXXXX";
  path_ = std::string(mkdtemp(pattern)) + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::Files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> TempFolder::Read(const std::string& name) const {
  return ReadWholeFile(path_ + name);
}

void UseEnglishTexts() {
  setenv("LC_ALL", "C", 1);
  dllInitFace("");
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::unique_ptr<FaultySource> MakeSource(std::vector<uint8_t> image, std::set<int64_t> bad) {
  return std::make_unique<FaultySource>(std::move(image), std::move(bad));
}

int64_t LastSectorOf(const std::vector<uint8_t>& image) {
  return static_cast<int64_t>(image.size() / 512) - 1;
}

// Big- or little-endian writer for the EXIF block.
struct TiffWriter {
  bool be;
  std::vector<uint8_t> out;
  void U16(uint32_t v) {
    if (be) out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    else out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  void U32(uint32_t v) {
    if (be) { U16(v >> 16); U16(v & 0xFFFF); }
    else { U16(v & 0xFFFF); U16(v >> 16); }
  }
};

std::vector<uint8_t> ExifSegment(const std::string& date, bool be) {
  TiffWriter t{be, {}};
  t.out.insert(t.out.end(), be ? std::initializer_list<uint8_t>{'M', 'M'} : std::initializer_list<uint8_t>{'I', 'I'});
  t.U16(42);
  t.U32(8);
  t.U16(1);  // IFD0: one entry, the EXIF pointer
  t.U16(0x8769); t.U16(4); t.U32(1); t.U32(26);
  t.U32(0);
  t.U16(1);  // EXIF IFD at 26: DateTimeOriginal
  t.U16(0x9003); t.U16(2); t.U32(20); t.U32(44);
  t.U32(0);
  t.out.insert(t.out.end(), date.begin(), date.end());
  t.out.push_back(0);
  std::vector<uint8_t> segment = {'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), t.out.begin(), t.out.end());
  return segment;
}

}  // namespace

CarverBench::CarverBench(std::vector<uint8_t> image, std::set<int64_t> badSectors)
    : source(nullptr),
      bitmap(LastSectorOf(image)),
      context{device, settings, bitmap, observer, view, 512, 1, -1, LastSectorOf(image)} {
  auto owned = MakeSource(std::move(image), std::move(badSectors));
  source = owned.get();
  OpenSourceFrom(device, std::move(owned), false, "memory");
  settings.outputFolder = output.Path();
  settings.dateFrom = kNoTime;
  settings.dateTo = kOpenEndDate;
}

std::vector<uint8_t> MakeJpeg(int width, int height, const std::string& date, bool be) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  if (!date.empty()) {
    const std::vector<uint8_t> exif = ExifSegment(date, be);
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  uint32_t seed = 12345u + static_cast<uint32_t>(width * 7 + height);
  while (info.next_scanline < info.image_height) {
    for (size_t i = 0; i < row.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      row[i] = static_cast<uint8_t>((i / 3 + info.next_scanline) * 2 + (seed >> 28));
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<uint8_t> jpeg(buffer, buffer + size);
  free(buffer);
  return jpeg;
}

}  // namespace snapsalvage::testing
