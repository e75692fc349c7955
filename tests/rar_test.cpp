#include "carvers/containers/rar.h"
#include "carvers/images/jpeg.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>
#include <algorithm>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "carvers/classifier.h"
#include "operations/rescue.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

constexpr uint8_t kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

std::string Output(int64_t sector) {
  return RescuedFileName(sector * kS) + ".RAR";
}

// The verdict the report gives the one file the bench wrote.
Verdict WrittenVerdict(CarverBench& bench) {
  const std::vector<RescuedRecord>& records = bench.context.output->Records();
  return records.size() == 1 ? records[0].verdict : Verdict::None;
}

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A RAR 4 archive built from the format's documented block layout: a 7-byte
// block header (CRC16 of the rest of the header, type, flags, header size),
// the 32-bit data size when flag 0x8000 is set, the rest of the header and
// then the block's data.
class RarWriter {
 public:
  RarWriter() : bytes_(std::begin(kMarker), std::end(kMarker)) {
    Block(0x73, 0, std::vector<uint8_t>(6, 0), {});
  }

  // A file stored without compression, as the archiver writes it.
  RarWriter& StoredFile(const std::string& name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> rest;
    Put(rest, data.size(), 4);  // unpacked size
    rest.push_back(3);          // host OS: Unix
    Put(rest, crc32(0, data.data(), static_cast<uInt>(data.size())), 4);
    Put(rest, 0x5A8E6000, 4);  // DOS time 2025-04-14 12:00
    rest.push_back(20);        // version needed to extract
    rest.push_back(0x30);      // method: stored
    Put(rest, name.size(), 2);
    Put(rest, 0100644, 4);
    rest.insert(rest.end(), name.begin(), name.end());
    return Block(0x74, 0x8000, rest, data);
  }

  // A block of any shape; with flag 0x8000 the data size field is data's.
  RarWriter& Block(uint8_t type, uint16_t flags, const std::vector<uint8_t>& rest,
                   const std::vector<uint8_t>& data, int64_t headerSize = -1) {
    std::vector<uint8_t> header;
    header.push_back(type);
    Put(header, flags, 2);
    const int64_t size = 7 + (flags & 0x8000 ? 4 : 0) + static_cast<int64_t>(rest.size());
    Put(header, headerSize < 0 ? size : headerSize, 2);
    if (flags & 0x8000) Put(header, data.size(), 4);
    header.insert(header.end(), rest.begin(), rest.end());
    Put(bytes_, crc32(0, header.data(), static_cast<uInt>(header.size())) & 0xFFFF, 2);
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }

  RarWriter& Raw(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  std::vector<uint8_t> End() {
    Block(0x7B, 0x4000, {}, {});
    return bytes_;
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> Counting(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 9));
  return data;
}

// The filler after each archive reads as a run of file blocks (type 0x74,
// header size 0x7474): a walk that missed the end-of-archive block would
// run on through it.
constexpr uint8_t kBlockLikeFiller = 0x74;

// Real archives from a public test-data folder. RAR 5 has another marker
// (byte 6 is 01): the classifier does not offer it, and the carver refuses
// it too. The RAR 2.02 archive has no end-of-archive block.
TEST(CarveRar, RealArchivesEndAfterTheirEndBlock) {
  struct Case {
    const char* name;
    FileTypeCode classified;
    int64_t length;  // -1 rejected
  };
  const Case cases[] = {
      {"rarfile-rar3-solid.rar", Rar, 221},  {"rarfile-rar3-subdirs.rar", Rar, 606},
      {"rarfile-seektest.rar", Rar, 2253},   {"rarfile-rar202-comment-nopsw.rar", Rar, -1},
      {"rarfile-rar5-crc.rar", kNoType, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> archive =
        testing::ReadWholeFile(std::string("/work/shared/samples/") + c.name);
    if (archive.empty()) GTEST_SKIP() << "samples missing";
    const int64_t at = 3;
    CarverBench bench(
        ImageWith(at + SectorsFor(archive.size()) + 80, {{at, archive}}, kBlockLikeFiller));
    std::vector<uint8_t> first(kS, 0);
    std::memcpy(first.data(), archive.data(), std::min<size_t>(archive.size(), kS));
    EXPECT_EQ(ClassifySector(first.data()), c.classified);
    CarveRar(bench.context, at * kS);
    if (c.length < 0) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    ASSERT_EQ(static_cast<int64_t>(archive.size()), c.length);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{Output(at)});
    EXPECT_EQ(bench.output.Read(Output(at)), archive);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(c.length)));
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// Stored files spanning hundreds of sectors: their data is taken without
// being read, except for the last sector or two of each block, and sectors
// of earlier files inside it are stepped over.
TEST(CarveRar, SkipsPackedDataUnreadAndStepsOverTakenSectors) {
  const std::vector<uint8_t> archive = RarWriter()
                                           .StoredFile("first.bin", Counting(300 * 1024 + 5, 1))
                                           .StoredFile("tiny.txt", Counting(1, 2))
                                           .StoredFile("second.bin", Counting(700 * 1024 + 77, 3))
                                           .End();
  const int64_t at = 2;
  const std::set<int64_t> holes = {40, 41, 900, 1500};
  const int64_t sectors = SectorsFor(archive.size()) + static_cast<int64_t>(holes.size());
  const std::vector<uint8_t> image =
      ImageWithHoles(at + sectors + 30, at, archive, holes, kBlockLikeFiller);
  {
    // No file can be written here, so every read counted is the walk's.
    CarverBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    bench.settings.outputFolder = bench.output.Path() + "missing/";
    bench.source->reads = 0;
    CarveRar(bench.context, at * kS);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, sectors));
    // One 64 KiB read-ahead for the headers at the start, one or two for the
    // end of each long block; the archive spans 16 such windows.
    EXPECT_LE(bench.source->reads, 5);
  }
  CarverBench bench(image);
  for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
  bench.context.sectorsPerCluster = 8;
  bench.context.phase = 2;
  CarveRar(bench.context, at * kS);
  EXPECT_EQ(bench.output.Read(Output(at)), archive);
  // The rest of the last cluster is marked too.
  const int64_t clusterEnd = at + (sectors + 7) / 8 * 8;
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, clusterEnd - at));
}

// A photo stored in the archive, its data on a sector start, is carved
// first as a photo of its own; the archive then takes its sectors over and
// comes back whole, and the photo stays rescued.
TEST(CarveRar, TakesOverAStoredPhotoCarvedFirst) {
  const std::vector<uint8_t> photo = MakeJpeg(320, 240);
  // Marker 7, main header 13, the file block's header 32 and the name.
  const std::string name(kS - 7 - 13 - 32, 'p');
  const std::vector<uint8_t> archive =
      RarWriter().StoredFile(name, photo).StoredFile("after.bin", Counting(3000, 4)).End();
  ASSERT_EQ(
      std::search(archive.begin(), archive.end(), photo.begin(), photo.end()) - archive.begin(),
      kS);
  const int64_t at = 3;
  CarverBench bench(ImageWith(at + SectorsFor(archive.size()) + 10, {{at, archive}}));
  bench.settings.typeMask = kTypeJpeg;
  CarveJpeg(bench.context, (at + 1) * kS);
  ASSERT_EQ(bench.output.Read(RescuedFileName((at + 1) * kS) + ".JPG"), photo);
  CarveRar(bench.context, at * kS);
  EXPECT_EQ(bench.output.Read(Output(at)), archive);
  EXPECT_EQ(bench.output.Read(RescuedFileName((at + 1) * kS) + ".JPG"), photo);
}

// Blocks of every length around the sector size, with headers and data size
// fields straddling sector boundaries, and enough small blocks to make the
// walk drop the front of its window many times.
TEST(CarveRar, WalksBlocksOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<int64_t> dataSizes;
  };
  std::vector<int64_t> many;
  for (int i = 0; i < 900; ++i) many.push_back((i * 37) % 150);
  std::vector<int64_t> around;
  for (const int64_t base : {kS, 2 * kS, 3 * kS})
    for (int64_t d = -13; d <= 13; ++d) around.push_back(base + d);
  const Case cases[] = {
      // The second header starts 10 or 5 bytes before a sector end, so the
      // window already holds more than a sector of its block when the
      // block's end is sought: skipping by the block's own length would
      // put the next header inside its data.
      {"data size field across a sector end", {kS - 10 - 20 - 11, 2 * kS - 11, 10}},
      {"header across a sector end", {kS - 5 - 20 - 11, 2 * kS + 3 - 11, 10}},
      {"lengths around 1, 2 and 3 sectors", around},
      {"many small blocks", many},
      {"one block of exactly 2 S", {2 * kS - 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RarWriter writer;
    uint32_t seed = 0;
    for (const int64_t size : c.dataSizes)
      writer.Block(0x74, 0x8000, {}, Counting(static_cast<size_t>(size), ++seed));
    const std::vector<uint8_t> archive = writer.End();
    const int64_t at = 1;
    CarverBench bench(
        ImageWith(at + SectorsFor(archive.size()) + 70, {{at, archive}}, kBlockLikeFiller));
    CarveRar(bench.context, at * kS);
    EXPECT_EQ(bench.output.Read(Output(at)), archive);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(archive.size())));
    // Dropping the front of the window shows where the walk is.
    if (SectorsFor(archive.size()) > 61) {
      EXPECT_FALSE(bench.view.sector.empty());
    }
  }
}

// An end block whose stated header size (4) is shorter than the 7 bytes read
// for it: the sector read only to hold those bytes is given back.
TEST(CarveRar, ShortEndBlockGivesBackTheSectorPastIt) {
  RarWriter writer;
  writer.Block(0x74, 0x8000, {}, Counting(kS - 20 - 11 - 4, 9));
  writer.Block(0x7B, 0x4000, {}, {}, 4);
  const std::vector<uint8_t> archive(writer.Bytes().begin(), writer.Bytes().begin() + kS);
  CarverBench bench(ImageWith(8, {{2, writer.Bytes()}}, kBlockLikeFiller));
  CarveRar(bench.context, 2 * kS);
  EXPECT_EQ(bench.output.Read(Output(2)), archive);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 1));
}

TEST(CarveRar, RejectsWithoutTrace) {
  struct Case {
    const char* name;
    std::vector<uint8_t> archive;
    int64_t imageSectors;
    std::set<int64_t> bad;
  };
  const std::vector<uint8_t> good = RarWriter().StoredFile("a", Counting(3000, 4)).End();
  std::vector<uint8_t> rar5 = good;
  rar5[6] = 0x01;
  // A data size that a 32-bit sum would wrap: 0x20 + 0xFFFFFFF0 is 0x10 in
  // 32 bits, where an end block stands.
  RarWriter wrapping;
  wrapping.Raw({0, 0, 0x74, 0x00, 0x80, 0x20, 0x00, 0xF0, 0xFF, 0xFF, 0xFF});
  wrapping.Raw(std::vector<uint8_t>(5, 0)).Raw({0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00});
  const Case cases[] = {
      {"second marker block (0x72)", RarWriter().Block(0x72, 0, {}, {}).End(), 10, {}},
      {"type 0x7C", RarWriter().Block(0x7C, 0, {}, {}).End(), 10, {}},
      {"block of length 0", RarWriter().Block(0x74, 0, {}, {}, 0).End(), 10, {}},
      {"RAR 5 marker", rar5, 10, {}},
      // Marker, main header and a file block fill sectors 1 and 2 exactly.
      {"no end block before the range ends",
       RarWriter().StoredFile("a", Counting(2 * kS - 53, 5)).Bytes(),
       3,
       {}},
      {"range ends inside packed data",
       RarWriter().StoredFile("a", Counting(6000, 6)).End(),
       8,
       {}},
      {"block length wraps in 32 bits", wrapping.Bytes(), 30, {}},
      {"unreadable first sector", good, 12, {1}},
      {"unreadable sector at the end block", good, 12, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(c.imageSectors, {{1, c.archive}}, 0), c.bad);
    CarveRar(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// Damaged archives: random headers whose types mostly pass, random flags and
// sizes. Each walk ends, under either rule set, and what it keeps is a run
// of whole blocks from the start.
TEST(CarveRar, DamagedArchivesEndEveryWalk) {
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> archive(kMarker, kMarker + 7);
    while (archive.size() < 40 * kS) {
      archive.push_back(static_cast<uint8_t>(next()));
      archive.push_back(static_cast<uint8_t>(next()));
      archive.push_back(static_cast<uint8_t>(0x72 + next() % 11));
      Put(archive, next() % 2 ? 0x8000 : next() & 0xFFFF, 2);
      Put(archive, next() % 40, 2);
      Put(archive, next() % 5 ? next() % 2000 : next(), 4);
    }
    const std::vector<uint8_t> image = ImageWith(48, {{1, archive}}, static_cast<uint8_t>(next()));
    CarverBench bench(image);
    if (round % 2) bench.settings.rules = RuleSet::Extended;
    CarveRar(bench.context, 1 * kS);
    const std::vector<std::string> files = bench.output.Files();
    if (files.empty()) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    const std::vector<uint8_t> rescued = bench.output.Read(files[0]);
    ASSERT_GE(rescued.size(), 8u);  // the marker and at least one block
    EXPECT_EQ(rescued,
              std::vector<uint8_t>(image.begin() + kS, image.begin() + kS + rescued.size()));
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(rescued.size())));
  }
}

// A RAR-structured archive of stored files, made on the fly from its block
// layout so that hundreds of MiB cost no memory: the data bytes are a
// function of their offset, the headers are kept in a map.
class StoredArchiveSource : public SectorSource {
 public:
  StoredArchiveSource(int64_t at, int blocks, int64_t dataSize) : at_(at) {
    RarWriter writer;
    std::vector<uint8_t> header = writer.Bytes();
    headers_[at_] = header;
    int64_t offset = at_ + static_cast<int64_t>(header.size());
    for (int i = 0; i < blocks; ++i) {
      std::vector<uint8_t> block;
      Put(block, 0, 2);
      block.push_back(0x74);
      Put(block, 0x8000, 2);
      Put(block, 11, 2);
      Put(block, static_cast<uint64_t>(dataSize), 4);
      headers_[offset] = block;
      offset += static_cast<int64_t>(block.size()) + dataSize;
    }
    headers_[offset] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
    end_ = offset + 7;
    size_ = (end_ + 64 * kS) / kS * kS;
  }
  int64_t Size() const override { return size_; }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++reads;
    count = std::max<int64_t>(0, std::min(count, size_ - offset));
    bytesRead += count;
    auto* out = static_cast<uint8_t*>(destination);
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((offset + i) * 131 >> 3);
    // Headers that start up to 20 bytes before the range may reach into it.
    for (auto it = headers_.lower_bound(offset - 32);
         it != headers_.end() && it->first < offset + count; ++it)
      for (size_t j = 0; j < it->second.size(); ++j) {
        const int64_t p = it->first + static_cast<int64_t>(j) - offset;
        if (p >= 0 && p < count) out[p] = it->second[j];
      }
    return count;
  }
  int64_t FileLength() const { return end_ - at_; }
  int64_t reads = 0;
  int64_t bytesRead = 0;

 private:
  int64_t at_, end_, size_;
  std::map<int64_t, std::vector<uint8_t>> headers_;
};

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 200 MiB archive: the walk reads its block headers and the last sectors
// of each block, and its window stays a few dozen sectors whatever the
// archive's length.
TEST(CarveRar, LargeArchiveReadsLittle) {
  const int64_t at = 64;
  const int blocks = 200;
  const int64_t dataSize = 1048576 + 37;
  auto owned = std::make_unique<StoredArchiveSource>(at * kS, blocks, dataSize);
  StoredArchiveSource* source = owned.get();
  const int64_t fileSectors = SectorsFor(source->FileLength());
  const int64_t lastSector = source->Size() / kS - 1;
  SourceDevice device;
  OpenSourceFrom(device, std::move(owned), false, "archive");
  ScanSettings settings;
  testing::TempFolder output;
  // No file is written: the reads counted are the walk's alone.
  settings.outputFolder = output.Path() + "missing/";
  SectorBitmap bitmap(lastSector);
  ScanObserver observer;
  RecoveryView view;
  ScanContext context{device, settings, bitmap, observer, view, 512, 1, -1, lastSector};
  source->reads = 0;
  source->bytesRead = 0;
  const long peakBefore = PeakKiB();
  const auto started = std::chrono::steady_clock::now();
  CarveRar(context, at * kS);
  const auto took = std::chrono::steady_clock::now() - started;
  int64_t marked = 0;
  for (int64_t n = 0; n <= lastSector; ++n) marked += bitmap.IsSectorMarked(n);
  EXPECT_EQ(marked, fileSectors);
  EXPECT_TRUE(bitmap.IsSectorMarked(at + fileSectors - 1));
  // At most two read-ahead windows per block.
  EXPECT_LE(source->reads, 2 * blocks + 2);
  std::cout << "archive of " << source->FileLength() << " bytes (" << fileSectors
            << " sectors): " << source->reads << " reads, " << source->bytesRead / kS
            << " sectors read, peak RSS " << peakBefore << " KiB before, " << PeakKiB()
            << " KiB after, " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

// The same samples under the extended rules. Every header of the RAR 3 and
// RAR 5 archives checks up to their end: verdict decoded. The RAR 2.02
// archive has no end block: it ends after its last block, whose header
// checks (over its fixed fields and name, as RAR 2.x writes it when a
// comment is embedded); the filler after it, read as blocks, does not.
TEST(CarveRar, RealArchivesUnderTheExtendedRules) {
  struct Case {
    const char* name;
    FileTypeCode classified;
    int64_t length;
    Verdict verdict;
  };
  const Case cases[] = {
      {"rarfile-rar3-solid.rar", Rar, 221, Verdict::Structure},
      {"rarfile-rar3-subdirs.rar", Rar, 606, Verdict::Structure},
      {"rarfile-seektest.rar", Rar, 2253, Verdict::Structure},
      {"rarfile-rar202-comment-nopsw.rar", Rar, 204, Verdict::Structure},
      {"rarfile-rar5-crc.rar", Rar5, 2285, Verdict::Structure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> archive =
        testing::ReadWholeFile(std::string("/work/shared/samples/") + c.name);
    if (archive.empty()) GTEST_SKIP() << "samples missing";
    ASSERT_EQ(static_cast<int64_t>(archive.size()), c.length);
    const int64_t at = 3;
    const std::vector<uint8_t> image =
        ImageWith(at + SectorsFor(archive.size()) + 80, {{at, archive}}, kBlockLikeFiller);
    EXPECT_EQ(ClassifySector(image.data() + at * kS, RuleSet::Extended), c.classified);
    ExtendedBench bench(image);
    const CarveResult result = CarveRar(bench.context, at * kS);
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(WrittenVerdict(bench), c.verdict);
    EXPECT_EQ(bench.output.Read(Output(at)), archive);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(c.length)));
  }
}

// Hand-made RAR 4 archives under both rule sets: the classic outcome stays
// as it was, and the extended rules keep an archive without an end block
// up to the last of the blocks whose headers check one after another.
TEST(CarveRar, ExtendedRulesEndAnArchiveAfterItsLastCheckedBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t filler;
    int64_t classic;   // length, -1 refused
    int64_t extended;  // length, -1 refused
    Verdict verdict;
  };
  RarWriter twoFiles;
  twoFiles.StoredFile("a.bin", Counting(1500, 1)).StoredFile("b.bin", Counting(700, 2));
  const std::vector<uint8_t> unended = twoFiles.Bytes();
  const int64_t firstEnd = 7 + 13 + 32 + 5 + 1500;
  // The second file's header garbled in its check value only: its sizes
  // still lead the walk on.
  std::vector<uint8_t> damaged = RarWriter(twoFiles).End();
  damaged[firstEnd] ^= 0xFF;
  std::vector<uint8_t> damagedUnended = unended;
  damagedUnended[firstEnd] ^= 0xFF;
  // A file block before the main header: nothing checks from the start.
  std::vector<uint8_t> noMain(kMarker, kMarker + 7);
  {
    std::vector<uint8_t> rest = RarWriter().StoredFile("c", Counting(40, 3)).Bytes();
    noMain.insert(noMain.end(), rest.begin() + 7 + 13, rest.end());
  }
  const int64_t whole = static_cast<int64_t>(damaged.size());
  const int64_t all = static_cast<int64_t>(unended.size());
  const Case cases[] = {
      {"every header checks", RarWriter(twoFiles).End(), 0, whole, whole, Verdict::Structure},
      {"no end block, zeros after", unended, 0, -1, all, Verdict::Structure},
      {"no end block, block-like filler after", unended, kBlockLikeFiller, -1, all,
       Verdict::Structure},
      {"a header that does not check, end block after", damaged, 0, whole, whole,
       Verdict::Structure},
      {"a header that does not check, no end block", damagedUnended, 0, -1, firstEnd,
       Verdict::Structure},
      {"no main header, no end block", noMain, 0, -1, -1, Verdict::None},
  };
  for (const Case& c : cases) {
    for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
      SCOPED_TRACE(std::string(c.name) + (rules == RuleSet::Classic ? ", classic" : ", extended"));
      const int64_t at = 2;
      CarverBench bench(ImageWith(at + SectorsFor(c.bytes.size()) + 40, {{at, c.bytes}}, c.filler));
      bench.settings.rules = rules;
      const CarveResult result = CarveRar(bench.context, at * kS);
      const int64_t expected = rules == RuleSet::Classic ? c.classic : c.extended;
      if (expected < 0) {
        EXPECT_FALSE(result.Kept());
        EXPECT_TRUE(MarkedSectors(bench).empty());
        EXPECT_TRUE(bench.output.Files().empty());
        continue;
      }
      EXPECT_EQ(result.length, expected);
      EXPECT_EQ(result.verdict, rules == RuleSet::Classic ? Verdict::None : c.verdict);
      EXPECT_EQ(bench.output.Read(Output(at)),
                std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + expected));
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(expected)));
    }
  }
}

// A source of zeros but for a few stretches of bytes: an archive of any
// size with no memory behind it.
class SparseSource : public SectorSource {
 public:
  SparseSource(int64_t size, std::map<int64_t, std::vector<uint8_t>> pieces)
      : size_(size), pieces_(std::move(pieces)) {}
  int64_t Size() const override { return size_; }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++reads;
    count = std::max<int64_t>(0, std::min(count, size_ - offset));
    auto* out = static_cast<uint8_t*>(destination);
    std::memset(out, 0, static_cast<size_t>(count));
    for (const auto& [at, bytes] : pieces_)
      for (size_t j = 0; j < bytes.size(); ++j) {
        const int64_t p = at + static_cast<int64_t>(j) - offset;
        if (p >= 0 && p < count) out[p] = bytes[j];
      }
    return count;
  }
  int64_t reads = 0;

 private:
  int64_t size_;
  std::map<int64_t, std::vector<uint8_t>> pieces_;
};

// A stored file of 4 GiB + 16 bytes: its file block carries the high halves
// of its sizes (flag 0x100). The classic walk reads only the low halves and
// lands in zeros; the extended walk takes the whole archive, reading its
// headers only.
TEST(CarveRar, ExtendedRulesTakeFilesOver4GiB) {
  const uint64_t dataSize = (uint64_t{1} << 32) + 16;
  const std::string name = "big.bin";
  std::vector<uint8_t> header;
  header.push_back(0x74);
  Put(header, 0x8100, 2);
  Put(header, 32 + 8 + name.size(), 2);
  Put(header, dataSize & 0xFFFFFFFF, 4);  // packed size, low half
  Put(header, dataSize & 0xFFFFFFFF, 4);  // unpacked size, low half
  header.push_back(3);
  Put(header, 0, 4);
  Put(header, 0x5A8E6000, 4);
  header.push_back(20);
  header.push_back(0x30);
  Put(header, name.size(), 2);
  Put(header, 0100644, 4);
  Put(header, dataSize >> 32, 4);  // high halves
  Put(header, dataSize >> 32, 4);
  header.insert(header.end(), name.begin(), name.end());
  std::vector<uint8_t> start = RarWriter().Bytes();
  Put(start, crc32(0, header.data(), static_cast<uInt>(header.size())) & 0xFFFF, 2);
  start.insert(start.end(), header.begin(), header.end());
  const std::vector<uint8_t> end = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
  const int64_t at = 8 * kS;
  const int64_t endAt = at + static_cast<int64_t>(start.size() + dataSize);
  const int64_t length = endAt + 7 - at;
  for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
    SCOPED_TRACE(rules == RuleSet::Classic ? "classic" : "extended");
    auto owned = std::make_unique<SparseSource>(
        (endAt / kS + 64) * kS, std::map<int64_t, std::vector<uint8_t>>{{at, start}, {endAt, end}});
    SparseSource* source = owned.get();
    const int64_t lastSector = source->Size() / kS - 1;
    SourceDevice device;
    OpenSourceFrom(device, std::move(owned), false, "archive");
    ScanSettings settings;
    settings.rules = rules;
    TempFolder output;
    // No file is written: 4 GiB would be read again to write it.
    settings.outputFolder = output.Path() + "missing/";
    SectorBitmap bitmap(lastSector);
    ScanObserver observer;
    RecoveryView view;
    ScanContext context{device, settings, bitmap, observer, view, 512, 1, -1, lastSector};
    source->reads = 0;
    const CarveResult result = CarveRar(context, at);
    if (rules == RuleSet::Classic) {
      EXPECT_FALSE(result.Kept());
      EXPECT_FALSE(bitmap.IsSectorMarked(at / kS));
      continue;
    }
    EXPECT_EQ(result.length, length);
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_TRUE(bitmap.IsSectorMarked((at + length - 1) / kS));
    EXPECT_FALSE(bitmap.IsSectorMarked((at + length - 1) / kS + 1));
    EXPECT_LE(source->reads, 3);
  }
}

void PutVint(std::vector<uint8_t>& out, uint64_t value) {
  do {
    const uint8_t low = value & 0x7F;
    value >>= 7;
    out.push_back(value ? low | 0x80 : low);
  } while (value);
}

// A RAR 5 archive from the format's documented header layout: CRC-32 of
// the rest of the header, its size, type and flags as variable-length
// integers, the extra area's and data area's sizes when flagged, the
// type's own fields, then the data area.
class Rar5Writer {
 public:
  explicit Rar5Writer(bool mainHeader = true)
      : bytes_{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00} {
    if (mainHeader) Header(1, {0}, {});
  }

  Rar5Writer& Header(uint64_t type, const std::vector<uint8_t>& fields,
                     const std::vector<uint8_t>& data, int sizeFieldBytes = 0) {
    std::vector<uint8_t> body;
    PutVint(body, type);
    PutVint(body, data.empty() ? 0 : 0x0002);
    if (!data.empty()) PutVint(body, data.size());
    body.insert(body.end(), fields.begin(), fields.end());
    std::vector<uint8_t> sized;
    PutVint(sized, body.size());
    // A size written longer than it needs, as a damaged one might be.
    while (static_cast<int>(sized.size()) < sizeFieldBytes) {
      sized.back() |= 0x80;
      sized.push_back(0);
    }
    sized.insert(sized.end(), body.begin(), body.end());
    Put(bytes_, crc32(0, sized.data(), static_cast<uInt>(sized.size())), 4);
    bytes_.insert(bytes_.end(), sized.begin(), sized.end());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }

  // A file stored without compression.
  Rar5Writer& StoredFile(const std::string& name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> fields;
    PutVint(fields, 0);            // file flags
    PutVint(fields, data.size());  // unpacked size
    PutVint(fields, 0100644);      // attributes
    PutVint(fields, 0);            // compression: stored
    PutVint(fields, 1);            // host OS: Unix
    PutVint(fields, name.size());
    fields.insert(fields.end(), name.begin(), name.end());
    return Header(2, fields, data);
  }

  std::vector<uint8_t> End() {
    Header(5, {0}, {});
    return bytes_;
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// RAR 5 under the extended rules: every header must check, for the next
// one is found only through its sizes; there is no keeping a part.
TEST(CarveRar, Rar5WalksCheckedHeadersToTheEnd) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t imageSectors;
    Refusal refusal;  // None: kept whole
  };
  Rar5Writer twoFiles;
  twoFiles.StoredFile("a.bin", Counting(300 * 1024 + 5, 1)).StoredFile("b", Counting(3, 2));
  const std::vector<uint8_t> good = Rar5Writer(twoFiles).End();
  std::vector<uint8_t> garbled = good;
  garbled[8 + 8 + 20] ^= 0x01;  // inside the first file's header
  const Case cases[] = {
      {"stored files", good, 700, Refusal::None},
      {"header bytes that do not check", garbled, 700, Refusal::StructureBroken},
      {"range ends inside the data", good, 300, Refusal::Truncated},
      {"no end header, block-like filler after", twoFiles.Bytes(), 620, Refusal::StructureBroken},
      {"an encryption header first", Rar5Writer(false).Header(4, {0, 0, 0}, {}).End(), 10,
       Refusal::StructureBroken},
      {"a file header first", Rar5Writer(false).StoredFile("a", Counting(9, 3)).End(), 10,
       Refusal::StructureBroken},
      {"a header size in 4 bytes", Rar5Writer().Header(2, {0, 1, 0, 0, 1, 1, 'a'}, {}, 4).End(), 10,
       Refusal::StructureBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(c.imageSectors, {{1, c.bytes}}, kBlockLikeFiller));
    const CarveResult result = CarveRar(bench.context, 1 * kS);
    EXPECT_EQ(result.refusal, c.refusal);
    if (c.refusal != Refusal::None) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(WrittenVerdict(bench), Verdict::Structure);
    EXPECT_EQ(bench.output.Read(Output(1)), c.bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(c.bytes.size())));
  }
  // The classic rules know no RAR 5.
  CarverBench classic(ImageWith(700, {{1, good}}));
  EXPECT_EQ(CarveRar(classic.context, 1 * kS).refusal, Refusal::Signature);
  EXPECT_TRUE(MarkedSectors(classic).empty());
}

// The stored data is taken unread, sectors of earlier files stepped over.
TEST(CarveRar, Rar5SkipsDataUnread) {
  const std::vector<uint8_t> archive = Rar5Writer()
                                           .StoredFile("first.bin", Counting(300 * 1024 + 5, 1))
                                           .StoredFile("second.bin", Counting(700 * 1024 + 77, 3))
                                           .End();
  const int64_t at = 2;
  const std::set<int64_t> holes = {40, 41, 900, 1500};
  const int64_t sectors = SectorsFor(archive.size()) + static_cast<int64_t>(holes.size());
  const std::vector<uint8_t> image =
      ImageWithHoles(at + sectors + 30, at, archive, holes, kBlockLikeFiller);
  ExtendedBench bench(image);
  for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
  bench.settings.outputFolder = bench.output.Path() + "missing/";
  bench.source->reads = 0;
  EXPECT_TRUE(CarveRar(bench.context, at * kS).Kept());
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, sectors));
  EXPECT_LE(bench.source->reads, 4);
  ExtendedBench written(image);
  for (const int64_t hole : holes) written.bitmap.MarkSector(hole);
  CarveRar(written.context, at * kS);
  EXPECT_EQ(written.output.Read(Output(at)), archive);
}

// A whole rescue: the classic rules pass a RAR 5 start by, the extended
// rules rescue it; nothing is unpacked, so its verdict is structure.
TEST(CarveRar, OnlyTheExtendedRulesRescueRar5) {
  const std::vector<uint8_t> archive =
      testing::ReadWholeFile("/work/shared/samples/rarfile-rar5-crc.rar");
  if (archive.empty()) GTEST_SKIP() << "samples missing";
  ExpectOnlyTheExtendedRulesRescue(archive, ".RAR", Verdict::Structure);
}

}  // namespace
}  // namespace snapsalvage
