/*
 * Tests CarveX3f on X3F files that X3f() builds from Section lists, and on a real sample when one
 * is present. Each test lays the bytes on a sector image with ImageWith, runs the carver over a
 * CarverBench, then checks the files written, the savedFiles count and the sectors marked in the
 * bitmap. The cases cover four things: which JPEG section becomes the preview, where a file is
 * judged to end, a type mask that leaves the raw type out, and broken candidates that must leave
 * no marks.
 */
#include "carvers/images/x3f.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// Overwrites four bytes in place, least significant first; the vector must already reach at + 4,
// because nothing here grows it.
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// One section for X3f(): its four-letter type goes only into its directory entry, format goes at
// offset 12 of its SECi header, and data follows the 28-byte header.
struct Section {
  const char* type;
  uint32_t format;
  std::vector<uint8_t> data;
  bool entryReachesFileEnd = false;  // the entry's length overstated to the file's end
};

// An X3F: the "FOVb" header, the sections in turn (each "SECi" with its data
// format at 12 and its data at 28), the "SECd" directory and the pointer to
// it as the last four bytes. `shift` moves the directory off 4-byte bounds.
std::vector<uint8_t> X3f(const std::vector<Section>& sections, size_t shift = 0) {
  // The 512 zero bytes put the first SECi at offset 512; only "FOVb" is set among them.
  std::vector<uint8_t> file(512, 0);
  std::memcpy(file.data(), "FOVb", 4);
  std::vector<uint32_t> offsets;
  for (const Section& s : sections) {
    // The offset is taken before the header goes in, so the directory entry points at the SECi
    // mark itself.
    offsets.push_back(uint32_t(file.size()));
    std::vector<uint8_t> header(28, 0);
    std::memcpy(header.data(), "SECi", 4);
    PutLe32(header, 12, s.format);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), s.data.begin(), s.data.end());
    // Pads each section to a multiple of 4: with 3 data bytes, 512 + 28 + 3 = 543 becomes 544.
    file.resize((file.size() + 3) & ~size_t{3}, 0);
  }
  // The shift comes after the padding, so the directory lies exactly `shift` bytes off a 4-byte
  // bound.
  file.resize(file.size() + shift, 0);
  const size_t directory = file.size();
  // A 12-byte directory header, 12 bytes per entry and the 4-byte pointer: with one section the
  // file ends 28 bytes after the directory.
  const size_t length = directory + 12 + 12 * sections.size() + 4;
  file.resize(length, 0);
  std::memcpy(file.data() + directory, "SECd", 4);
  PutLe32(file, directory + 4, 0x00020000);
  PutLe32(file, directory + 8, uint32_t(sections.size()));
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t entry = directory + 12 + 12 * i;
    const Section& s = sections[i];
    PutLe32(file, entry, offsets[i]);
    // The stated length leaves out the padding, unless entryReachesFileEnd stretches it to the
    // file's last byte.
    PutLe32(file, entry + 4,
            uint32_t(s.entryReachesFileEnd ? length - offsets[i] : 28 + s.data.size()));
    std::memcpy(file.data() + entry + 8, s.type, 4);
  }
  PutLe32(file, length - 4, uint32_t(directory));
  return file;
}

// The sample sits at sector 1 and the carve starts at byte 512, so sectors 1 to N must be marked
// and sector N + 1, part of the 0x5A filler, must not.
TEST(X3f, RealSampleIsWrittenWithoutPreview) {
  const auto x3f = testing::ReadWholeFile("/work/shared/samples/exiftool-Sigma.x3f");
  if (x3f.empty()) GTEST_SKIP() << "sample missing";
  // Its IMA2 section holds format 11, not a JPEG: the raw file alone.
  CarverBench bench(ImageWith(SectorsFor(x3f.size()) + 3, {{1, x3f}}, 0x5A));
  CarveX3f(bench.context, 512);
  ASSERT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAB.X3F"});
  EXPECT_EQ(bench.output.Read("AAAAAAAB.X3F"), x3f);
  EXPECT_EQ(bench.context.savedFiles, 1);
  for (int64_t n = 1; n <= SectorsFor(x3f.size()); ++n)
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(n)) << n;
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(SectorsFor(x3f.size()) + 1));
}

TEST(X3f, LongestJpegImageSectionIsThePreview) {
  const auto small = MakeJpeg(160, 96, "2015:06:07 08:09:10");
  const auto big = MakeJpeg(320, 240, "2016:01:02 03:04:06");
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::vector<uint8_t> preview;  // empty: none written
  };
  // Only an IMA2 section of format 18 counts here: the IMAG section and the IMA2 of format 11 give
  // no preview, and neither does an entry whose length runs to the file's end.
  const Case cases[] = {
      {"one JPEG section", {{"PROP", 0, {1, 2, 3, 4}}, {"IMA2", 18, small}}, small},
      {"a shorter then a longer JPEG", {{"IMA2", 18, small}, {"IMA2", 18, big}}, big},
      {"a longer then a shorter JPEG", {{"IMA2", 18, big}, {"IMA2", 18, small}}, big},
      {"JPEG outside IMA2, IMA2 of another format", {{"IMAG", 18, big}, {"IMA2", 11, small}}, {}},
      {"IMA2 whose entry reaches the file's end", {{"IMA2", 18, small, true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x3f = X3f(c.sections);
    CarverBench bench(ImageWith(SectorsFor(x3f.size()) + 2, {{0, x3f}}, 0x5A));
    CarveX3f(bench.context, 0);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.X3F"), x3f);
    EXPECT_EQ(bench.context.savedFiles, 1);
    // With no preview expected, the X3F must be the only file written.
    if (c.preview.empty()) {
      EXPECT_EQ(bench.output.Files().size(), 1u);
    } else {
      EXPECT_EQ(bench.output.Read("AAAAAAAA.JPG"), c.preview);
      // The shooting time comes from the preview's EXIF data.
      const char* time = c.preview == big ? "2016-01-02 03:04:06" : "2015-06-07 08:09:10";
      EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAA.X3F"), time);
      EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAA.JPG"), time);
    }
  }
}

// Directories of 18 entries are accepted and 19 are refused, and so is a directory off its 4-byte
// bound. The decoy at 512 + 28 + 64 = 604 lies inside the 200 data bytes (540 to 739). Its pointer
// sits 24 bytes after the mark, where a one-entry directory keeps its pointer, so the file is cut
// at 604 + 28 = 632.
TEST(X3f, FileEndsAtTheFirstPlausibleDirectoryPointer) {
  const std::vector<Section> eighteen(18, Section{"PROP", 0, std::vector<uint8_t>(40, 0x33)});
  const std::vector<Section> nineteen(19, Section{"PROP", 0, std::vector<uint8_t>(40, 0x33)});
  // Inside a section's data, a "SECd" mark and 24 bytes later a pointer to it.
  std::vector<uint8_t> decoy(200, 0x44);
  const auto plain = X3f({{"PROP", 0, decoy}});
  const size_t decoyAt = 512 + 28 + 64;
  std::vector<uint8_t> withDecoy = plain;
  std::memcpy(withDecoy.data() + decoyAt, "SECd", 4);
  PutLe32(withDecoy, decoyAt + 24, uint32_t(decoyAt));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t length;  // -1: rejected
  };
  const Case cases[] = {
      {"directory of 18 entries", X3f(eighteen), int64_t(X3f(eighteen).size())},
      {"directory of 19 entries", X3f(nineteen), -1},
      {"directory off 4-byte bounds", X3f({{"PROP", 0, decoy}}, 2), -1},
      {"a pointer lookalike inside the data", withDecoy, int64_t(decoyAt + 28)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 2, {{0, c.bytes}}, 0x5A));
    CarveX3f(bench.context, 0);
    // A refused candidate must write nothing and mark no sector.
    if (c.length < 0) {
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(MarkedSectors(bench).empty());
    } else {
      EXPECT_EQ(bench.output.Read("AAAAAAAA.X3F"),
                std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.length));
    }
  }
}

// With only JPEG in the type mask, the file's sectors are still claimed so the scan does not take
// them again, yet nothing is written or counted.
TEST(X3f, RawUntickedClaimsButWritesNothing) {
  const auto x3f = X3f({{"IMA2", 18, MakeJpeg(320, 240)}});
  CarverBench bench(ImageWith(SectorsFor(x3f.size()) + 2, {{0, x3f}}, 0x5A));
  bench.settings.typeMask = kTypeJpeg;
  CarveX3f(bench.context, 0);
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_EQ(bench.context.savedFiles, 0);
  for (int64_t n = 0; n < SectorsFor(x3f.size()); ++n)
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(n)) << n;
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(SectorsFor(x3f.size())));
}

// The three broken cases are a changed "FOVb" mark, an unreadable sector halfway through (the
// bench's second argument lists sectors it treats as unreadable), and a scan range that stops
// before the sector holding the trailing pointer.
TEST(X3f, BrokenCandidatesAreGivenBack) {
  const auto x3f = X3f({{"IMA2", 18, MakeJpeg(320, 240)}});
  auto noMark = x3f;
  noMark[0] = 'X';
  {
    CarverBench bench(ImageWith(SectorsFor(x3f.size()) + 2, {{0, noMark}}, 0x5A));
    CarveX3f(bench.context, 0);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    CarverBench bench(ImageWith(SectorsFor(x3f.size()) + 2, {{0, x3f}}, 0x5A),
                      {SectorsFor(x3f.size()) / 2});
    CarveX3f(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    CarverBench bench(ImageWith(SectorsFor(x3f.size()) + 2, {{0, x3f}}, 0x5A));
    // The file spans sectors 0 to N-1 and its pointer sits in sector N-1, so a range ending at N-2
    // never reaches it.
    bench.context.rangeLastSector =
        SectorsFor(x3f.size()) - 2;  // the pointer lies beyond the range
    CarveX3f(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
}

}  // namespace
}  // namespace snapsalvage
