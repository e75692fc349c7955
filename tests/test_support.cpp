/*
 * Helpers shared by the tests: temporary folders, whole-file reads and writes, disk images laid
 * out sector by sector, JPEGs encoded with libjpeg, and fixtures made by outside tools. The
 * fixtures are cached on disk under the SHA-256 of their key and also memoized in the process.
 * CarverBench and ScanBench open a FaultySource in a SourceDevice inside their constructors, so
 * the source is in place before any carver or scan reads it. Both also set unlimited dates. At
 * load time, a static initializer points the validator variable at the built program.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

#include "scan/rescued_output.h"
#include "texts/ui_text_table.h"

namespace snapsalvage::testing {

TempFolder::TempFolder() {
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array, not a string
  // literal.
  char pattern[] = "/tmp/snapsalvage-test-XXXXXX";
  // The trailing '/' lets callers append a file name directly, as Path() + "card.img".
  path_ = std::string(mkdtemp(pattern)) + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::Files() const {
  std::vector<std::string> names;
  // Only top-level entries are listed; the sort gives tests a fixed order whatever order the
  // directory returns.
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
  // In one read: kept fixtures are volumes of up to a hundred MiB.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A file that cannot be opened reads as an empty vector, the same answer as an empty file.
  if (!in) return {};
  const std::streamoff size = in.tellg();
  in.seekg(0);
  // A file that states no size (a pipe, a file of /proc) is read to its end.
  if (size <= 0) return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Trimming to gcount keeps only the bytes actually read if the file turned out shorter than
  // tellg said.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Opening in binary mode truncates any existing file and writes the bytes unchanged.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::unique_ptr<FaultySource> MakeSource(std::vector<uint8_t> image, std::set<int64_t> bad) {
  // Returned as unique_ptr so ownership can pass to OpenSourceFrom.
  return std::make_unique<FaultySource>(std::move(image), std::move(bad));
}

int64_t LastSectorOf(const std::vector<uint8_t>& image) {
  // Index of the last whole sector: a 1024-byte image gives 1, a trailing partial sector is
  // ignored, and an empty image gives -1.
  return static_cast<int64_t>(image.size() / 512) - 1;
}

// Big- or little-endian writer for the EXIF block.
struct TiffWriter {
  bool be;
  std::vector<uint8_t> out;
  void U16(uint32_t v) {
    // With be set, 0x8769 is written as 87 69; otherwise as 69 87.
    if (be)
      out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    else
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  void U32(uint32_t v) {
    // A 32-bit value is two 16-bit halves, high half first only in big-endian order.
    if (be) {
      U16(v >> 16);
      U16(v & 0xFFFF);
    } else {
      U16(v & 0xFFFF);
      U16(v >> 16);
    }
  }
};

// TIFF offsets count from the "II"/"MM" header. The 8-byte header points to IFD0 at 8. IFD0 takes
// a 2-byte count, one 12-byte entry and a 4-byte next pointer, so it ends at 26, where the EXIF
// IFD starts. That IFD is 18 bytes as well, so the date string lands at 44.
std::vector<uint8_t> ExifSegment(const std::string& date, bool be) {
  TiffWriter t{be, {}};
  t.out.insert(t.out.end(), be ? std::initializer_list<uint8_t>{'M', 'M'}
                               : std::initializer_list<uint8_t>{'I', 'I'});
  t.U16(42);
  t.U32(8);
  t.U16(1);  // IFD0: one entry, the EXIF pointer
  // Tag 0x8769 of type 4 (LONG), count 1, whose value 26 is the EXIF IFD's offset.
  t.U16(0x8769);
  t.U16(4);
  t.U32(1);
  t.U32(26);
  t.U32(0);
  t.U16(1);  // EXIF IFD at 26: DateTimeOriginal
  // Tag 0x9003 of type 2 (ASCII) with count 20: a 19-character date plus its terminating zero,
  // stored at offset 44.
  t.U16(0x9003);
  t.U16(2);
  t.U32(20);
  t.U32(44);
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
  // A raw pointer is kept before ownership moves into device, so tests can read reads and it stays
  // valid while device lives.
  source = owned.get();
  OpenSourceFrom(device, std::move(owned), false, "memory");
  settings.outputFolder = output.Path();
  // Unlimited dates keep the date filter from excluding any file.
  settings.dateFrom = kNoTime;
  settings.dateTo = kOpenEndDate;
}

std::vector<int64_t> MarkedSectors(const CarverBench& bench) {
  std::vector<int64_t> marked;
  // Sectors 0 through LastSector inclusive.
  for (int64_t n = 0; n <= bench.bitmap.LastSector(); ++n)
    if (bench.bitmap.IsSectorMarked(n)) marked.push_back(n);
  return marked;
}

std::vector<int64_t> SectorSpan(int64_t first, int64_t count, const std::set<int64_t>& except) {
  std::vector<int64_t> sectors;
  // Loops until count numbers are collected: first 3, count 4, except {4} gives 3, 5, 6, 7. A
  // count of zero or less gives an empty list.
  for (int64_t n = first; static_cast<int64_t>(sectors.size()) < count; ++n)
    if (!except.count(n)) sectors.push_back(n);
  return sectors;
}

int64_t SectorsFor(int64_t bytes) {
  // Rounds up: 513 bytes take 2 sectors, 0 bytes take 0.
  return (bytes + 511) / 512;
}

std::vector<uint8_t> ImageWith(
    int64_t sectors, std::initializer_list<std::pair<int64_t, std::vector<uint8_t>>> files,
    uint8_t filler) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors) * 512, filler);
  for (const auto& [sector, bytes] : files) {
    // Empty files and files starting past the image are skipped; a later file overwrites an
    // earlier one where they overlap.
    if (bytes.empty() || sector >= sectors) continue;
    const size_t at = static_cast<size_t>(sector) * 512;
    std::memcpy(image.data() + at, bytes.data(), std::min(bytes.size(), image.size() - at));
  }
  return image;
}

std::vector<uint8_t> ImageWithHoles(int64_t sectors, int64_t at, const std::vector<uint8_t>& bytes,
                                    const std::set<int64_t>& holes, uint8_t filler) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors) * 512, filler);
  // With at = 3, holes {4} and 1100 bytes: sector 3 gets bytes 0–511, sector 5 gets 512–1023, and
  // sector 6 gets the last 76 bytes, followed by filler. Bytes left when the image ends are
  // dropped.
  for (size_t done = 0; done < bytes.size() && at < sectors; ++at) {
    if (holes.count(at)) continue;
    const size_t piece = std::min<size_t>(512, bytes.size() - done);
    std::memcpy(image.data() + at * 512, bytes.data() + done, piece);
    done += piece;
  }
  return image;
}

std::string OutputName(int64_t sector, const char* extension) {
  // The sector becomes a byte offset before RescuedFileName names it.
  return RescuedFileName(sector * 512) + extension;
}

namespace {

// Every test runs in a process of its own, so fixtures are kept on disk:
// in SNAPSALVAGE_FIXTURE_CACHE when set (the sanitizer build's tests share
// the plain build's), else beside the test program.
std::string FixtureFolder() {
  // A non-empty environment value wins; an empty one falls through to the program's own folder.
  if (const char* set = std::getenv("SNAPSALVAGE_FIXTURE_CACHE"); set && *set) return set;
  char self[4096];
  // readlink does not terminate the text, so n bytes are taken as the length. Failure returns an
  // empty folder, which turns caching off.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/')) + "/fixtures";
}

// The 64 lowercase hex digits make any key text, spaces and newlines included, a valid file name.
std::string HexSha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace

std::vector<uint8_t> KeptFixture(const std::string& key,
                                 const std::function<std::vector<uint8_t>()>& make) {
  const std::string cache = FixtureFolder();
  // With no cache folder, every call makes the bytes afresh.
  if (cache.empty()) return make();
  const std::string folder = cache + "/tool-made";
  const std::string path = folder + "/" + HexSha256(key);
  if (access(path.c_str(), R_OK) == 0) return ReadWholeFile(path);
  std::vector<uint8_t> bytes = make();
  // An empty result is not stored, so a later run with the tool installed tries again.
  if (bytes.empty()) return bytes;
  // Failures here are ignored; the folders usually exist already.
  mkdir(cache.c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  // Written aside and renamed, so that a test beside this one never reads half
  // a fixture.
  const std::string aside = path + "." + std::to_string(getpid()) + ".new";
  WriteWholeFile(aside, bytes);
  // The pid in the aside name keeps concurrent writers apart. If rename fails, the aside file is
  // removed, and the bytes are still returned.
  if (rename(aside.c_str(), path.c_str()) != 0) unlink(aside.c_str());
  return bytes;
}

const std::vector<uint8_t>& FfmpegFile(const std::string& arguments, const std::string& extension) {
  static std::map<std::string, std::vector<uint8_t>> made;
  const std::string key = arguments + extension;
  // std::map references stay valid as entries are added, so the returned reference lasts for the
  // whole process.
  if (auto it = made.find(key); it != made.end()) return it->second;
  return made[key] = KeptFixture("ffmpeg " + key, [&] {
           TempFolder folder;
           const std::string path = folder.Path() + "fixture" + extension;
           const std::string command =
               "ffmpeg -nostdin -v error -y " + arguments + " '" + path + "' 2>/dev/null";
           std::vector<uint8_t> bytes;
           if (std::system(command.c_str()) == 0) bytes = ReadWholeFile(path);
           return bytes;
         });
}

const std::vector<uint8_t>& MadeByScript(const std::string& script,
                                         const std::vector<std::string>& inputs) {
  static std::map<std::string, std::vector<uint8_t>> made;
  // In the process the memo is keyed by script alone. The disk key also carries each input's path
  // and content.
  if (auto it = made.find(script); it != made.end()) return it->second;
  std::string key = "script " + script;
  for (const std::string& input : inputs) {
    const std::vector<uint8_t> bytes = ReadWholeFile(input);
    key += "\n" + input + "\n" + std::string(bytes.begin(), bytes.end());
  }
  return made[script] = KeptFixture(key, [&] {
           TempFolder folder;
           const std::string command =
               "cd '" + folder.Path() + "' && { " + script + "\n} >/dev/null 2>&1";
           std::vector<uint8_t> bytes;
           // Only the file "out" counts, and only when the whole command exits with status 0.
           if (std::system(command.c_str()) == 0) bytes = ReadWholeFile(folder.Path() + "out");
           return bytes;
         });
}

std::string LocalFileTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  struct tm local {};
  // The time is in the machine's local time zone; the 19-character format fits the 32-byte buffer.
  localtime_r(&st.st_mtime, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

namespace {

std::vector<uint8_t> EncodeJpeg(int width, int height, int components, bool progressive,
                                const std::string& date, bool be) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // jpeg_std_error's default error_exit ends the process on a fatal encoder error.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates buffer; it is copied out and freed with free below.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  // The marker is written after jpeg_start_compress and before the first scanline, as libjpeg
  // requires for extra markers.
  if (!date.empty()) {
    const std::vector<uint8_t> exif = ExifSegment(date, be);
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * static_cast<size_t>(components));
  // The seed depends only on the size, so the same dimensions always give the same bytes.
  uint32_t seed = 12345u + static_cast<uint32_t>(width * 7 + height);
  while (info.next_scanline < info.image_height) {
    for (size_t i = 0; i < row.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      // A gradient over column and row plus 0–15 of noise from the LCG's top four bits, wrapped
      // mod 256 by the cast.
      row[i] = static_cast<uint8_t>((i / static_cast<size_t>(components) + info.next_scanline) * 2 +
                                    (seed >> 28));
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

}  // namespace

std::vector<uint8_t> MakeJpeg(int width, int height, const std::string& date, bool be) {
  return EncodeJpeg(width, height, 3, false, date, be);
}

std::vector<uint8_t> MakeJpegOf(int width, int height, int components, bool progressive) {
  return EncodeJpeg(width, height, components, progressive, "", false);
}

ScanBench::ScanBench(std::vector<uint8_t> image)
    : ScanBench(std::make_unique<FaultySource>(std::move(image))) {}

ScanBench::ScanBench(std::unique_ptr<SectorSource> source) {
  // English texts are set first so summaries compare with fixed strings.
  UseEnglishTexts();
  OpenSourceFrom(device, std::move(source), false, "memory image");
  request.outputFolder = output.Path();
  request.dateFrom = kNoTime;
  request.dateTo = kOpenEndDate;
  request.firstSectorText = "0";
  // This must follow OpenSourceFrom, which fills device.active.
  request.lastSectorText = std::to_string(device.active.lastSector);
  choices.clusterItem = 0;
}

ScanSummary ScanBench::Run(ScanObserver& observer) {
  // Check runs before every scan; a failed check is recorded but does not stop the scan.
  EXPECT_TRUE(Check().ok);
  return RunScan(device, settings, candidates, observer, control);
}

ScanSummary ScanBench::Run() {
  ScanObserver quiet;
  return Run(quiet);
}

void ExpectOnlyTheExtendedRulesRescue(const std::vector<uint8_t>& file, const char* extension,
                                      Verdict verdict, uint32_t typeMask,
                                      const std::function<void(const std::string&)>& check) {
  const auto image = ImageWith(SectorsFor(static_cast<int64_t>(file.size())) + 40, {{8, file}});
  {
    ScanBench classic(image);
    classic.request.typeMask = typeMask;
    classic.Run();
    EXPECT_TRUE(classic.output.Files().empty()) << "the classic rules rescued something";
  }
  ScanBench bench(image);
  bench.request.rules = RuleSet::Extended;
  bench.request.typeMask = typeMask;
  const ScanSummary summary = bench.Run();
  ASSERT_EQ(summary.files.size(), 1u);
  EXPECT_EQ(summary.files[0].name, OutputName(8, extension));
  EXPECT_EQ(summary.files[0].verdict, verdict);
  EXPECT_EQ(bench.output.Read(OutputName(8, extension)), file);
  if (check) check(bench.output.Path() + OutputName(8, extension));
}

void UseBuiltValidator() {
  setenv("SNAPSALVAGE_VALIDATOR", SNAPSALVAGE_VALIDATOR_PATH, 1);
}

// Every test of this program finds the validator just built, not one that
// an install left on the machine.
const bool kValidatorHere = (UseBuiltValidator(), true);

std::vector<uint8_t> SectorNumbered(int sectors) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors) * kS);
  // Each byte holds its sector index mod 256: byte 1030 of the image reads 2.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / kS);
  return image;
}

const RescuedRecord* OnlyRecord(CarverBench& bench) {
  const std::vector<RescuedRecord>& records = bench.context.output->Records();
  // Null both when no record was left and when there are several.
  return records.size() == 1 ? &records[0] : nullptr;
}

}  // namespace snapsalvage::testing
