/*
 * Unit tests for the sector classifier, built on hand-made 512-byte sectors. Small helpers write
 * signatures, big-endian words and FAT directory entries into a zeroed sector, and each test
 * checks the type code that ClassifySector returns. Further tests cover the short-name character
 * check and the MPEG-1 pack clock reader.
 */
#include "carvers/classifier.h"
#include "carvers/containers/mpeg_ps.h"
#include "carvers/fat_directory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>

namespace snapsalvage {
namespace {

using Sector = std::array<uint8_t, 512>;

// Starts from an all-zero sector and copies each piece at its offset in list order, so a later
// piece overwrites an earlier one where they overlap.
Sector With(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> pieces) {
  Sector s{};
  for (const auto& [offset, bytes] : pieces)
    std::memcpy(s.data() + offset, bytes.data(), bytes.size());
  return s;
}
// The string's bytes without the terminating zero, so a signature sets only the bytes it names.
std::vector<uint8_t> Text(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

// Most significant byte first, so 1442 is written as 00 00 05 A2.
void PutBe32(Sector& s, size_t at, uint32_t v) {
  s[at] = uint8_t(v >> 24);
  s[at + 1] = uint8_t(v >> 16);
  s[at + 2] = uint8_t(v >> 8);
  s[at + 3] = uint8_t(v);
}

// One 32-byte directory entry: name (11 bytes), attribute, date at 24-25.
void PutEntry(Sector& s, int index, const char* name11, uint8_t attr, int year, int month, int day,
              uint32_t size = 0) {
  // Entry `index` starts 32 bytes per entry into the sector; the size goes little-endian into
  // bytes 28 to 31.
  uint8_t* e = s.data() + 32 * index;
  std::memcpy(e, name11, 11);
  e[11] = attr;
  // Packs the date in FAT form, with years since 1980 above bit 9, the month above bit 5 and the
  // day below; 1985-01-01 gives 5<<9 | 1<<5 | 1 = 0x0A21, stored low byte first as 21 0A.
  const unsigned d = unsigned(year - 1980) << 9 | unsigned(month) << 5 | unsigned(day);
  e[24] = uint8_t(d);
  e[25] = uint8_t(d >> 8);
  e[28] = uint8_t(size);
  e[29] = uint8_t(size >> 8);
  e[30] = uint8_t(size >> 16);
  e[31] = uint8_t(size >> 24);
}

// One table row: the label printed on failure, the sector to classify and the code it should give.
struct Case {
  const char* name;
  Sector sector;
  FileTypeCode expected;
};

TEST(ClassifySector, RecognisesEachSignature) {
  const std::vector<uint8_t> asf = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  std::vector<uint8_t> asfBadLast = asf;
  // Flipping one bit of the GUID's last byte shows that all 16 bytes are compared, not a prefix.
  asfBadLast[15] ^= 1;
  const std::vector<uint8_t> fileProps = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                          0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  const Case cases[] = {
      {"zeros", Sector{}, kNoType},
      {"jpeg app1", With({{0, {0xFF, 0xD8, 0xFF, 0xE1}}}), JpegApp},
      {"jpeg app0", With({{0, {0xFF, 0xD8, 0xFF, 0xE0}}}), JpegApp},
      {"jpeg dqt", With({{0, {0xFF, 0xD8, 0xFF, 0xDB}}}), JpegOther},
      {"not jpeg", With({{0, {0xFF, 0xD8, 0xFE}}}), kNoType},
      {"gif89a", With({{0, Text("GIF89a")}}), Gif89a},
      {"gif87a", With({{0, Text("GIF87a")}}), kNoType},
      {"bmp", With({{0, Text("BM")}}), Bmp},
      {"bmp reserved words set",
       With({{0, Text("BM")},
             {6, {1}},
             {32, Text("FOO     TXT")},
             {43, {0x20}},
             {56, {0x21, 0x0A}}}),
       kNoType},
      {"ole", With({{0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}}}), OleCompound},
      {"jet", With({{4, Text("Standard Jet DB")}}), JetDb},
      {"riff avi", With({{0, Text("RIFFxxxxAVI ")}}), RiffAvi},
      {"riff wave", With({{0, Text("RIFFxxxxWAVE")}}), RiffWave},
      {"riff acon", With({{0, Text("RIFFxxxxACON")}}), RiffAcon},
      {"riff cdxa", With({{0, Text("RIFFxxxxCDXA")}}), RiffCdxa},
      {"riff cdr9", With({{0, Text("RIFFxxxxCDR9")}}), CorelRiff},
      {"riff rmid", With({{0, Text("RIFFxxxxRMID")}}), kNoType},
      {"asf file properties", With({{0, asf}, {30, fileProps}}), AsfFileProps},
      {"asf other", With({{0, asf}}), AsfOther},
      {"asf guid off by one", With({{0, asfBadLast}}), kNoType},
      {"mp4", With({{0, {0, 0, 0, 0x18}}, {4, Text("ftypmp42")}}), IsoMp4},
      {"3gp", With({{0, {0, 0, 0, 0x18}}, {4, Text("ftyp3gp4")}}), Iso3gp},
      {"quicktime", With({{0, {0, 0, 0, 0x18}}, {4, Text("ftypqt  ")}}), IsoOther},
      {"mpeg2 pack clock 0", With({{0, {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1}}}), Mpeg2PsStart},
      {"mpeg2 pack clock 1", With({{0, {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 0x0C, 1}}}), Mpeg2PsPack},
      {"mpeg2 pack marker clear", With({{0, {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 0, 1}}}), Mpeg2PsPack},
      {"mpeg1 pack clock 0", With({{0, {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1}}}), Mpeg1PsStart},
      {"png", With({{0, {0x89, 0x50, 0x4E, 0x47}}}), Png},
      {"id3", With({{0, Text("ID3")}}), Id3Audio},
      {"tiff ii", With({{0, {0x49, 0x49, 0x2A, 0x00}}}), TiffRaw},
      {"tiff mm", With({{0, {0x4D, 0x4D, 0x00, 0x2A}}}), TiffRaw},
      {"orf", With({{0, Text("IIRO")}}), TiffRaw},
      {"rw2", With({{0, {0x49, 0x49, 0x55, 0x00}}}), TiffRaw},
      {"x3f", With({{0, Text("FOVb")}}), X3f},
      {"raf", With({{0, Text("FUJIFILMCCD-RAW ")}}), Raf},
      {"rar", With({{0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}}}), Rar},
      {"zip", With({{0, {0x50, 0x4B, 0x03, 0x04}}, {30, Text("word.txt")}}), Zip},
      {"ooxml", With({{0, {0x50, 0x4B, 0x03, 0x04}}, {30, Text("[Content_Types].xml")}}), Ooxml},
      {"corel zip", With({{0, {0x50, 0x4B, 0x03, 0x04}}, {30, Text("content/riffData.cdr")}}),
       CorelZip},
      {"cab", With({{0, Text("MSCF")}}), Cab},
      {"7z 0.3", With({{0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x03}}}), SevenZip},
      {"7z 0.4", With({{0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}}}), kNoType},
      {"pdf", With({{0, Text("%PDF-1.4")}}), Pdf},
  };
  // Each row is checked on its own, so one failure names its case and the rest still run.
  for (const Case& c : cases) EXPECT_EQ(ClassifySector(c.sector.data()), c.expected) << c.name;
}

TEST(ClassifySector, TransportStreamsOverrideAProvisionalPack) {
  // A sector that opens like an MPEG-2 pack but holds 0x47 sync bytes at 4, 196 and 388, which is
  // 192-byte packets with a 4-byte timestamp in front. Read big-endian, the first four bytes give
  // 442.
  Sector s = With({{0, {0, 0, 1, 0xBA, 0x47}}, {196, {0x47}}, {388, {0x47}}});
  // The next two timestamps are 1442 and 2442, steps of 1000 after the first packet's 442.
  PutBe32(s, 192, 1442);
  PutBe32(s, 384, 2442);
  EXPECT_EQ(ClassifySector(s.data()), M2tsPacket);
  PutBe32(s, 192, 3300442);  // too far apart: the pack's provisional answer stands
  EXPECT_EQ(ClassifySector(s.data()), Mpeg2PsPack);

  // Three 188-byte packets, each starting with the sync byte 0x47 followed by 0x40.
  Sector ts = With({{0, {0x47, 0x40}}, {188, {0x47, 0x40}}, {376, {0x47, 0x40}}});
  EXPECT_EQ(ClassifySector(ts.data()), MpegTs);
  // A sector of nothing but 0x47 has sync bytes at every spacing, and it must not pass as a
  // transport stream.
  Sector filled;
  filled.fill(0x47);
  EXPECT_NE(ClassifySector(filled.data()), MpegTs);
  // The same 192-byte layout with zero timestamps and no pack header gives the start code
  // M2tsStart instead.
  Sector m2ts = With({{4, {0x47}}, {196, {0x47}}, {388, {0x47}}});
  EXPECT_EQ(ClassifySector(m2ts.data()), M2tsStart);
}

TEST(ClassifySector, FatDirectoryHeuristic) {
  // A single plausible entry dated 1985 is enough for a directory.
  Sector foo{};
  PutEntry(foo, 0, "FOO     TXT", 0x20, 1985, 1, 1);
  EXPECT_EQ(ClassifySector(foo.data()), FatDirectory);

  // The same entry dated mid-1984 is refused, so the date takes part in the score.
  Sector tooOld{};
  PutEntry(tooOld, 0, "FOO     TXT", 0x20, 1984, 6, 1);
  EXPECT_EQ(ClassifySector(tooOld.data()), kNoType);

  // Two deleted-entry markers with otherwise zero bytes count as a directory, but one marker alone
  // does not.
  Sector twoDeleted{};
  twoDeleted[0] = 0xE5;
  twoDeleted[32] = 0xE5;
  EXPECT_EQ(ClassifySector(twoDeleted.data()), FatDirectory);
  Sector oneDeleted{};
  oneDeleted[0] = 0xE5;
  EXPECT_EQ(ClassifySector(oneDeleted.data()), kNoType);

  // A directory entry (attribute 0x10) that states a size is refused.
  Sector subdirWithSize{};
  PutEntry(subdirWithSize, 0, "DCIM       ", 0x10, 2010, 5, 5, 4096);
  EXPECT_EQ(ClassifySector(subdirWithSize.data()), kNoType);

  Sector question{};
  PutEntry(question, 0, "FO?     TXT", 0x20, 2010, 5, 5);
  EXPECT_EQ(ClassifySector(question.data()), kNoType);

  Sector longName{};
  PutEntry(longName, 0, "Afoo.txt   ", 0x0F, 1970, 0, 0);  // skipped without scoring
  PutEntry(longName, 1, "FOO     TXT", 0x20, 2010, 5, 5);
  EXPECT_EQ(ClassifySector(longName.data()), FatDirectory);

  // A zero entry marks the end of the table, and any non-zero entry after it spoils the sector.
  Sector gapAfterEnd{};
  PutEntry(gapAfterEnd, 0, "FOO     TXT", 0x20, 2010, 5, 5);
  gapAfterEnd[32 * 5] = 'X';  // a non-zero entry after the zero end
  EXPECT_EQ(ClassifySector(gapAfterEnd.data()), kNoType);
}

TEST(ClassifySector, ShortNameCharacters) {
  // Control bytes, 0xFF and the path and wildcard punctuation are refused; space, dot, letters,
  // 0xE5 and 0x7F are taken.
  for (const uint8_t c :
       {uint8_t(0x1F), uint8_t(0xFF), uint8_t('\\'), uint8_t('/'), uint8_t(':'), uint8_t('*'),
        uint8_t('?'), uint8_t('"'), uint8_t('<'), uint8_t('>'), uint8_t('|')})
    EXPECT_FALSE(IsShortNameChar(c)) << int(c);
  for (const uint8_t c : {uint8_t(' '), uint8_t('.'), uint8_t('A'), uint8_t(0xE5), uint8_t(0x7F)})
    EXPECT_TRUE(IsShortNameChar(c)) << int(c);
}

TEST(ClassifySector, PackClockReaders) {
  // MPEG-1 pack with clock 0x1'2345'6789 and every marker set.
  const uint64_t clock = 0x123456789ull;
  // Lays out the 40 bits after the start code: the 4-bit prefix 0010, clock bits 32-30, a marker
  // bit, bits 29-15, a marker bit, bits 14-0 and a final marker bit.
  const uint64_t y = (0x2ull << 36) | ((clock >> 30) & 7) << 33 | 1ull << 32 |
                     ((clock >> 15) & 0x7FFF) << 17 | 1ull << 16 | (clock & 0x7FFF) << 1 | 1;
  // Shifting up by 24 puts those 40 bits at the top of the word, so the loop below writes them
  // into bytes 4 to 8.
  const uint64_t x = y << 24;
  Sector s = With({{0, {0, 0, 1, 0xBA}}});
  for (int i = 0; i < 8; ++i) s[4 + i] = uint8_t(x >> (56 - 8 * i));
  ASSERT_TRUE(Mpeg1PackScr(s.data()).has_value());
  EXPECT_EQ(*Mpeg1PackScr(s.data()), clock);
  // With a non-zero clock the sector is a pack within a stream, not the start code that a zero
  // clock gives in the table test.
  EXPECT_EQ(ClassifySector(s.data()), Mpeg1PsPack);
}

}  // namespace
}  // namespace snapsalvage
