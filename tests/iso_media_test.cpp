#include "carvers/containers/iso_media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

const char* const kMp4Clip = "-f lavfi -i testsrc=duration=2:size=160x120:rate=10 ";

// An MP4 of about 1.2 MiB with its index last.
const std::vector<uint8_t>& LongMp4() {
  return FfmpegFile(
      "-f lavfi -i testsrc=duration=4:size=320x240:rate=25 -f lavfi -i sine=duration=4 "
      "-c:v mjpeg -q:v 1 -c:a aac",
      ".mp4");
}

void Be32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// A box of `length` bytes in all whose size field says `sizeField` (by
// default its length), with a body of letters.
std::vector<uint8_t> Box(const char* type, uint32_t length,
                         std::optional<uint32_t> sizeField = {}) {
  std::vector<uint8_t> box;
  Be32(box, sizeField.value_or(length));
  box.insert(box.end(), type, type + 4);
  for (uint32_t i = 8; i < length; ++i) box.push_back(uint8_t(0x41 + i % 23));
  return box;
}

std::vector<uint8_t> Ftyp(uint32_t length, const char* brand = "isom") {
  std::vector<uint8_t> box = Box("ftyp", length);
  if (length >= 12) std::memcpy(box.data() + 8, brand, 4);
  return box;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(CarveIsoMedia, RescuesFfmpegFilesByteForByte) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    const char* extension;
  };
  const Case cases[] = {
      {"mp4, index first",
       FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4 -movflags +faststart", ".mp4"), ".MP4"},
      {"mp4, index last", FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4", ".mp4"), ".MP4"},
      {"3gp", FfmpegFile(std::string(kMp4Clip) + "-s 176x144 -c:v h263", ".3gp"), ".3GP"},
      {"mov", FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4", ".mov"), ".MOV"},
      {"m4a", FfmpegFile("-f lavfi -i sine=duration=1 -c:a aac", ".m4a"), ".M4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) GTEST_SKIP() << "ffmpeg is missing";
    const int64_t at = 5;
    CarverBench bench(ImageWith(at + SectorsFor(c.bytes.size()) + 10, {{at, c.bytes}}));
    CarveIsoMedia(bench.context, at * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(at, c.extension)});
    EXPECT_EQ(bench.output.Read(OutputName(at, c.extension)), c.bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(c.bytes.size())));
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// The media data is taken without being read, and sectors of earlier files
// in its middle are stepped over.
TEST(CarveIsoMedia, SkipsLongBoxesUnread) {
  const std::vector<uint8_t>& mp4 = LongMp4();
  if (mp4.empty()) GTEST_SKIP() << "ffmpeg is missing";
  const int64_t sectors = SectorsFor(mp4.size());
  ASSERT_GT(sectors, 2000);
  const std::set<int64_t> holes = {300, 301, 1500};
  auto image = ImageWithHoles(sectors + 20, 2, mp4, holes);
  for (const int64_t hole : holes) std::memset(image.data() + hole * kS, 0xC3, kS);
  {
    CarverBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    CarveIsoMedia(bench.context, 2 * kS);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".MP4")), mp4);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, sectors + 3));
  }
  {
    CarverBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    // No file can be written there, so every read counted is the walk's:
    // the header sectors and the index, each a 64 KiB read-ahead at most.
    bench.settings.outputFolder = bench.output.Path() + "missing/";
    bench.source->reads = 0;
    CarveIsoMedia(bench.context, 2 * kS);
    EXPECT_LE(bench.source->reads, 3);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, sectors + 3));
  }
}

// Hand-made top-level boxes after the "ftyp" box, with zeros after them.
TEST(CarveIsoMedia, WhereTheFileEnds) {
  std::vector<uint8_t> largeMdat = Box("mdat", 3000, 1);
  const uint8_t largeSize[8] = {0, 0, 0, 0, 0, 0, 0x0B, 0xB8};  // 3000
  std::memcpy(largeMdat.data() + 8, largeSize, 8);
  std::vector<uint8_t> tinyLarge = largeMdat;
  tinyLarge[14] = 0;
  tinyLarge[15] = 15;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t length;  // of the rescued file; 0 when there is none
  };
  const Case cases[] = {
      {"ftyp, moov, mdat", Join({Ftyp(32), Box("moov", 700), Box("mdat", 5000)}), 5732},
      {"every accepted type",
       Join({Ftyp(24), Box("wide", 8), Box("free", 100), Box("uuid", 40), Box("isom", 16),
             Box("mdat", 1200), Box("moov", 300)}),
       1688},
      {"ftyp of 255 bytes", Join({Ftyp(255), Box("mdat", 700)}), 955},
      {"ftyp alone", Join({Ftyp(24), Box("skip", 700)}), 24},
      {"meta ends the file", Join({Ftyp(24), Box("moov", 100), Box("meta", 700)}), 124},
      {"length exactly two sectors", Join({Ftyp(24), Box("mdat", 1000)}), 1024},
      {"64-bit size", Join({Ftyp(24), largeMdat, Box("moov", 100)}), 3124},
      {"64-bit size below its header", Join({Ftyp(24), Box("moov", 100), tinyLarge}), 124},
      {"size 0 ends the file",
       Join({Ftyp(24), Box("moov", 100), Box("mdat", 900, 0), Box("free", 8)}), 124},
      {"size below a header ends the file",
       Join({Ftyp(24), Box("moov", 100), Box("mdat", 900, 7), Box("free", 8)}), 124},
      // The next header straddles the first two sectors: the walk reads it
      // whole, then must skip only sectors wholly inside the next box.
      {"header at a sector's last bytes",
       Join({Ftyp(32), Box("free", 478), Box("mdat", 1537), Box("moov", 100)}), 2147},
      {"ftyp of 256 bytes", Join({Ftyp(256), Box("mdat", 700)}), 0},
      {"ftyp size 0", Join({Box("ftyp", 24, 0), Box("mdat", 700)}), 0},
      {"ftyp size below a header", Join({Box("ftyp", 24, 7), Box("mdat", 700)}), 0},
      {"box longer than the image", Join({Ftyp(24), Box("mdat", 700, 0xFFFFFFFF)}), 0},
      {"64-bit size longer than 2^63",
       Join({Ftyp(24),
             [] {
               std::vector<uint8_t> box = Box("mdat", 700, 1);
               std::memset(box.data() + 8, 0xFF, 8);
               return box;
             }()}),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(30, {{3, c.bytes}}));
    CarveIsoMedia(bench.context, 3 * kS);
    if (c.length == 0) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, SectorsFor(c.length)));
    const std::vector<uint8_t> expected(c.bytes.begin(), c.bytes.begin() + c.length);
    EXPECT_EQ(bench.output.Read(OutputName(3, ".MP4")), expected);
  }
}

TEST(CarveIsoMedia, NameFollowsTheMajorBrand) {
  const std::pair<const char*, const char*> cases[] = {
      {"isom", ".MP4"}, {"mp42", ".MP4"}, {"M4V ", ".MP4"}, {"avc1", ".MP4"}, {"3gp5", ".3GP"},
      {"3g2a", ".3GP"}, {"qt  ", ".MOV"}, {"M4A ", ".M4A"}, {"M4B ", ".M4A"}, {"XAVC", ".MP4"},
  };
  for (const auto& [brand, extension] : cases) {
    SCOPED_TRACE(brand);
    CarverBench bench(ImageWith(8, {{1, Join({Ftyp(24, brand), Box("mdat", 100)})}}));
    CarveIsoMedia(bench.context, 1 * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(1, extension)});
  }
}

TEST(CarveIsoMedia, ScanRangeEnd) {
  const std::vector<uint8_t> bytes = Join({Ftyp(24), Box("moov", 100), Box("mdat", 3000)});
  // Ending inside a box rejects the file and gives back every sector.
  for (const int64_t last : {4, 6}) {
    SCOPED_TRACE(last);
    CarverBench bench(ImageWith(30, {{2, bytes}}));
    bench.context.rangeLastSector = last;
    CarveIsoMedia(bench.context, 2 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  // Ending where a box ends: every box is whole, so that is the file.
  const std::vector<uint8_t> exact = Join({Ftyp(24), Box("moov", 100), Box("mdat", 5 * kS - 124)});
  CarverBench exactBench(ImageWith(30, {{2, exact}}));
  exactBench.context.rangeLastSector = 6;
  CarveIsoMedia(exactBench.context, 2 * kS);
  EXPECT_EQ(exactBench.output.Read(OutputName(2, ".MP4")), exact);
  EXPECT_EQ(MarkedSectors(exactBench), SectorSpan(2, 5));
}

TEST(CarveIsoMedia, TrimsTheLookAheadAndMarksTheClusterTail) {
  // 1024 bytes: the sector read for the next header is given back, and the
  // tail marking runs from there to the cluster's end.
  const std::vector<uint8_t> bytes = Join({Ftyp(24), Box("mdat", 1000)});
  CarverBench bench(ImageWith(30, {{9, bytes}}));
  bench.context.sectorsPerCluster = 8;
  bench.context.phase = 1;
  CarveIsoMedia(bench.context, 9 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(9, ".MP4")), bytes);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(9, 8));
}

TEST(CarveIsoMedia, RejectsWithoutTrace) {
  const std::vector<uint8_t> good = Join({Ftyp(24), Box("moov", 100), Box("mdat", 3000)});
  std::vector<uint8_t> notZero = good;
  notZero[1] = 1;
  {
    CarverBench bench(ImageWith(20, {{1, notZero}}));
    CarveIsoMedia(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  // An unreadable first sector, or one in the middle of the walk.
  for (const int64_t bad : {1, 7}) {
    SCOPED_TRACE(bad);
    CarverBench bench(ImageWith(20, {{1, good}}), {bad});
    CarveIsoMedia(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// Under the extended rules: every top-level box of the family, the brands'
// own names, a file the range cuts kept, and the demux's verdict.

// Where the first box of `type` starts among the top-level boxes.
size_t TopLevelBox(const std::vector<uint8_t>& file, const char* type) {
  size_t at = 0;
  while (at + 8 <= file.size() && std::memcmp(file.data() + at + 4, type, 4) != 0) {
    const uint32_t size = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                          uint32_t(file[at + 2]) << 8 | file[at + 3];
    if (size < 8) return file.size();
    at += size;
  }
  return std::min(at, file.size());
}

TEST(CarveIsoMediaExtended, RescuesFragmentedAndBrandedFilesWhole) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    const char* extension;
    const char* classicEnd;  // the box the classic rules end the file before
    const char* classicExtension;
  };
  const Case cases[] = {
      {"fragmented",
       FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4 -movflags frag_keyframe+empty_moov", ".mp4"),
       ".MP4", "moof", ".MP4"},
      {"index first", FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4 -movflags +faststart", ".mp4"),
       ".MP4", nullptr, ".MP4"},
      // Segment indexes before the fragments, brand iso5.
      {"dash", FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4 -movflags +dash", ".mp4"), ".MP4",
       "sidx", ".MP4"},
      {"M4V brand", FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4 -brand 'M4V '", ".mp4"), ".M4V",
       nullptr, ".MP4"},
      {"mov, index last", FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4", ".mov"), ".MOV", nullptr,
       ".MOV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) GTEST_SKIP() << "ffmpeg is missing";
    const int64_t at = 3;
    const auto image = ImageWith(at + SectorsFor(c.bytes.size()) + 10, {{at, c.bytes}}, 0x5A);
    ExtendedBench bench(image);
    const CarveResult result = CarveIsoMedia(bench.context, at * kS);
    EXPECT_EQ(result.length, int64_t(c.bytes.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(at, c.extension)), c.bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(c.bytes.size())));

    // The classic rules end a fragmented file at its first fragment, as
    // they always did.
    const size_t classicLength = c.classicEnd ? TopLevelBox(c.bytes, c.classicEnd) : c.bytes.size();
    ASSERT_LT(classicLength, c.bytes.size() + 1);
    CarverBench classic(image);
    EXPECT_EQ(CarveIsoMedia(classic.context, at * kS).length, int64_t(classicLength));
    EXPECT_EQ(classic.output.Read(OutputName(at, c.classicExtension)),
              std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + classicLength));
  }
}

// A whole rescue of a fragmented file, read end to end by ffmpeg's own tool.
TEST(CarveIsoMediaExtended, WholeRescueOfAFragmentedFile) {
  const std::vector<uint8_t>& mp4 =
      FfmpegFile(std::string(kMp4Clip) + "-c:v mpeg4 -movflags frag_keyframe+empty_moov", ".mp4");
  if (mp4.empty()) GTEST_SKIP() << "ffmpeg is missing";
  ScanBench bench(ImageWith(SectorsFor(mp4.size()) + 40, {{8, mp4}}));
  bench.request.rules = RuleSet::Extended;
  const ScanSummary summary = bench.Run();
  ASSERT_EQ(summary.files.size(), 1u);
  EXPECT_EQ(summary.files[0].verdict, Verdict::Decoded);
  EXPECT_EQ(bench.output.Read(OutputName(8, ".MP4")), mp4);
  EXPECT_EQ(std::system(("ffprobe -v error -count_packets '" + bench.output.Path() +
                         OutputName(8, ".MP4") + "' >/dev/null")
                            .c_str()),
            0);
}

TEST(CarveIsoMediaExtended, NameFollowsTheMajorBrand) {
  const std::pair<const char*, const char*> cases[] = {
      {"M4V ", ".M4V"}, {"M4VH", ".M4V"}, {"XAVC", ".MP4"}, {"isom", ".MP4"}, {"iso2", ".MP4"},
      {"iso6", ".MP4"}, {"avc1", ".MP4"}, {"dash", ".MP4"}, {"mp42", ".MP4"}, {"qt  ", ".MOV"},
      {"3gp6", ".3GP"}, {"3ge7", ".3GP"}, {"M4A ", ".M4A"}, {"f4v ", ".F4V"}, {"mjp2", ".MJ2"},
  };
  for (const auto& [brand, extension] : cases) {
    SCOPED_TRACE(brand);
    ExtendedBench bench(ImageWith(8, {{1, Join({Ftyp(24, brand), Box("mdat", 100)})}}));
    CarveIsoMedia(bench.context, 1 * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(1, extension)});
  }
}

// Hand-made boxes, zeros after them: where the extended rules end the file.
TEST(CarveIsoMediaExtended, WhereTheFileEnds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t length;  // of the rescued file; 0 when there is none
  };
  const Case cases[] = {
      {"every family box",
       Join({Ftyp(24), Box("pdin", 20), Box("moov", 300), Box("styp", 16), Box("sidx", 44),
             Box("prft", 32), Box("emsg", 40), Box("moof", 100), Box("mdat", 1500), Box("skip", 10),
             Box("meta", 30), Box("mfra", 16)}),
       2132},
      {"a second ftyp starts another file",
       Join({Ftyp(24), Box("moov", 100), Ftyp(24), Box("mdat", 600)}), 124},
      // Nothing to play or to mend: the sectors stay free.
      {"no media box", Join({Ftyp(24), Box("free", 100), Box("meta", 700)}), 0},
      {"ftyp alone", Join({Ftyp(24), Box("abcd", 700)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(30, {{3, c.bytes}}));
    const CarveResult result = CarveIsoMedia(bench.context, 3 * kS);
    if (c.length == 0) {
      EXPECT_FALSE(result.Kept());
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, SectorsFor(c.length)));
    EXPECT_EQ(bench.output.Read(OutputName(3, ".MP4")),
              std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.length));
  }
}

// A box the range cuts (a card imaged in part) keeps what the range holds,
// marked cut short; the classic rules give such a file up (ScanRangeEnd).
// A sector that cannot be read gives it up under both.
TEST(CarveIsoMediaExtended, CutByTheRangeOrUnreadable) {
  const std::vector<uint8_t> bytes = Join({Ftyp(24), Box("moov", 100), Box("mdat", 9000)});
  struct Case {
    const char* name;
    int64_t rangeLast;
    std::set<int64_t> taken;  // by earlier files
    std::set<int64_t> bad;
    int64_t length;  // 0: refused
  };
  const Case cases[] = {
      {"range ends inside the media data", 10, {}, {}, 9 * kS},
      {"free sectors run out inside it", 21, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, {}, 10 * kS},
      {"its last sector unreadable", 49, {}, {2 + SectorsFor(9124) - 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(50, {{2, bytes}}), c.bad);
    bench.context.rangeLastSector = c.rangeLast;
    for (const int64_t sector : c.taken) bench.bitmap.MarkSector(sector);
    const CarveResult result = CarveIsoMedia(bench.context, 2 * kS);
    if (c.length == 0) {
      EXPECT_FALSE(result.Kept());
      EXPECT_EQ(MarkedSectors(bench), std::vector<int64_t>(c.taken.begin(), c.taken.end()));
      continue;
    }
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".MP4")),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.length));
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_TRUE(bench.context.output->Records()[0].truncated);
  }
}

// A fragmented file of megabytes is walked reading the boxes' headers only:
// a sector in the middle of each media data that cannot be read is never
// asked for, and the file comes back whole.
TEST(CarveIsoMediaExtended, ReadsOnlyTheBoxHeaders) {
  std::vector<uint8_t> file = Join({Ftyp(24), Box("moov", 1000)});
  std::set<int64_t> unreadable;
  for (int i = 0; i < 8; ++i) {
    unreadable.insert(1 + int64_t(file.size() + 200) / kS + 300);
    const auto fragment = Join({Box("moof", 200), Box("mdat", 600 * kS)});
    file.insert(file.end(), fragment.begin(), fragment.end());
  }
  ExtendedBench bench(ImageWith(SectorsFor(file.size()) + 10, {{1, file}}), unreadable);
  const CarveResult result = CarveIsoMedia(bench.context, 1 * kS);
  EXPECT_EQ(result.length, int64_t(file.size()));
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(file.size())));
}

}  // namespace
}  // namespace snapsalvage
