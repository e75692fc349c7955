/*
 * Tests for the PNG carver, CarvePng, and for DecodePng. The PNGs come from ImageMagick's convert,
 * from libpng through MakePng, or are built by hand with the chunk helpers, which read and write
 * the big-endian length, type, data and CRC layout directly. Each test lays a file into a sector
 * image, runs CarvePng on a bench at the file's first byte, and checks the written files, the
 * marked sectors, the refusal and sometimes the count of source reads. Most cases run twice: once
 * with PNG among the chosen types and once with only other types chosen, where the carver must
 * still claim the same sectors.
 */
#include "carvers/images/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// A bench on which PNG is among the chosen types.
using PngBench = ChosenTypesBench<kTypeJpeg | kTypePng>;

// std::system gives 0 only when the shell's `command -v` finds convert; tests that need
// ImageMagick skip otherwise.
bool HaveConvert() {
  return std::system("command -v convert >/dev/null 2>&1") == 0;
}

// A PNG written by ImageMagick; `format` (PNG32: …) forces its colour type.
std::vector<uint8_t> Convert(const std::string& options, const std::string& format = "PNG:") {
  // The fixed seed makes the plasma: pictures come out the same on every run, and the script
  // writes to the file named out, like the other scripts here.
  return MadeByScript("convert -seed 7 " + options + " " + format + "out");
}

// A whole chunk spans length + 12 bytes: 4 of length, 4 of type, the data, and 4 of CRC.
struct Chunk {
  std::string type;
  size_t at;  // offset of its length field
  uint32_t length;
};

// Walks from offset 8, past the signature, reading each big-endian length without checking the
// type or CRC. It stops once fewer than 8 bytes remain for a header, so a length that runs past
// the end ends the list at the next step. For example, a 13-byte IHDR at 8 puts the next chunk at
// 8 + 13 + 12 = 33.
std::vector<Chunk> ListChunks(const std::vector<uint8_t>& png) {
  std::vector<Chunk> chunks;
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length =
        uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8), at, length});
    at += size_t{length} + 12;
  }
  return chunks;
}

// Types in file order, used for checks and in failure messages.
std::vector<std::string> ChunkTypes(const std::vector<uint8_t>& png) {
  std::vector<std::string> types;
  for (const Chunk& chunk : ListChunks(png)) types.push_back(chunk.type);
  return types;
}

// Builds length, type, data and CRC, so an empty IEND comes out as 12 bytes.
std::vector<uint8_t> MakeChunk(const std::string& type, const std::vector<uint8_t>& data) {
  const uint32_t length = uint32_t(data.size());
  std::vector<uint8_t> chunk;
  chunk.reserve(data.size() + 12);
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(length >> shift));
  for (const char c : type) chunk.push_back(uint8_t(c));
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The CRC starts at offset 4: PNG's check value covers type and data, never the length field.
  uLong crc = crc32(0, chunk.data() + 4, uInt(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(crc >> shift));
  return chunk;
}

// The PNG with `chunk` placed before its chunk number `index`.
std::vector<uint8_t> InsertChunk(std::vector<uint8_t> png, size_t index,
                                 const std::vector<uint8_t>& chunk) {
  // `index` must name an existing chunk. Index 0 is IHDR, so inserting at 0 places the chunk right
  // after the signature.
  const size_t at = ListChunks(png)[index].at;
  png.insert(png.begin() + at, chunk.begin(), chunk.end());
  return png;
}

// Erases the chunk's full length + 12 bytes, header and CRC included.
std::vector<uint8_t> RemoveChunk(std::vector<uint8_t> png, size_t index) {
  const Chunk chunk = ListChunks(png)[index];
  png.erase(png.begin() + chunk.at, png.begin() + chunk.at + chunk.length + 12);
  return png;
}

// The defaults give a 64 x 48, 8-bit, non-interlaced RGB picture.
struct PngOptions {
  int width = 64;
  int height = 48;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  bool noise = false;         // incompressible pixels
  int level = 6;              // zlib level
  size_t idatSize = 8192;     // libpng splits the image data into chunks of this size
  bool colourChunks = false;  // sRGB with its gAMA and cHRM
};

// libpng's write callback: the io pointer is the vector handed to png_set_write_fn, and each block
// is appended to it.
void AppendToVector(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG written by libpng.
std::vector<uint8_t> MakePng(const PngOptions& options) {
  // The pixels are deterministic: byte i of row y is i + 3y (mod 256), or comes from an mt19937
  // seeded with 5 when `noise` is set. The same options therefore always give the same file.
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToVector, nullptr);
  png_set_compression_level(png, options.level);
  png_set_compression_buffer_size(png, options.idatSize);
  png_set_IHDR(png, info, options.width, options.height, options.bitDepth, options.colorType,
               options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (options.colourChunks) png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  // Bytes per row are width × channels × bytes per sample: 64 × 3 × 1 = 192 for the default, 64 ×
  // 4 × 2 = 512 for 16-bit RGBA. Only depths 8 and 16 give a nonzero row here.
  std::vector<uint8_t> row(size_t(options.width) * channels * (options.bitDepth / 8));
  std::mt19937 random(5);
  // png_set_interlace_handling gives 7 passes for Adam7 and 1 otherwise. Each pass is fed every
  // row, and libpng takes the pixels that pass needs.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < options.height; ++y) {
      for (size_t i = 0; i < row.size(); ++i)
        row[i] = options.noise ? uint8_t(random()) : uint8_t(i + y * 3);
      png_write_row(png, row.data());
    }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The seven types the classic rules accept; the generated cases are checked against this list so
// that each one tests only the carver and not a stray chunk.
bool OnlyAcceptedChunks(const std::vector<uint8_t>& png) {
  static const std::set<std::string> accepted = {"IHDR", "sRGB", "gAMA", "cHRM",
                                                 "PLTE", "IDAT", "IEND"};
  for (const std::string& type : ChunkTypes(png))
    if (!accepted.count(type)) return false;
  return true;
}

// Signature, IHDR of a 16 x 16 grey picture, one IDAT of `idatLength` zero
// bytes with a stated length of `statedLength`, IEND.
std::vector<uint8_t> HandMadeChain(uint32_t idatLength, uint32_t statedLength) {
  // The IHDR fields are width 16, height 16, depth 8 and colour type 0 (grey), with zero
  // compression, filter and interlace. The 25-byte IHDR puts the IDAT at offset 33 and its data at
  // 41, and the file is 57 + idatLength bytes.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const auto ihdr = MakeChunk("IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 0, 0, 0, 0});
  png.insert(png.end(), ihdr.begin(), ihdr.end());
  auto idat = MakeChunk("IDAT", std::vector<uint8_t>(idatLength, 0));
  // The length is overwritten after MakeChunk computed the CRC; since the CRC skips the length
  // field, the check value still matches the real data while the header states another size.
  for (int i = 0; i < 4; ++i) idat[i] = uint8_t(statedLength >> (24 - 8 * i));
  png.insert(png.end(), idat.begin(), idat.end());
  const auto iend = MakeChunk("IEND", {});
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

// Each picture lies at sector 3 of an image filled with 0x3C and must come back byte for byte. Its
// name ends in D, as sector 1 gives B in the tests below.
TEST(CarvePng, RescuesPicturesByteForByte) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  PngOptions sixteenBitAlpha;
  sixteenBitAlpha.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  sixteenBitAlpha.bitDepth = 16;
  sixteenBitAlpha.idatSize = 1500;  // many IDAT chunks, some across sector ends
  PngOptions colour;
  colour.colourChunks = true;
  PngOptions interlacedGrey;
  interlacedGrey.colorType = PNG_COLOR_TYPE_GRAY;
  interlacedGrey.interlaced = true;
  interlacedGrey.noise = true;
  const Case cases[] = {
      {"truecolor", Convert("-size 64x48 plasma: -define png:exclude-chunks=all")},
      {"gAMA and cHRM",
       Convert("-size 64x48 plasma: -define png:exclude-chunks=bKGD,tEXt,zTXt,tIME,date")},
      {"palette", Convert("-size 64x48 plasma: -type Palette -strip")},
      {"16-bit grey", Convert("-size 64x48 plasma: -depth 16 -colorspace Gray -strip")},
      {"interlaced", Convert("-size 64x48 plasma: -interlace PNG -strip")},
      {"with alpha",
       Convert("-size 64x48 plasma: -alpha set -channel A -evaluate set 50% -strip", "PNG32:")},
      {"16-bit RGBA in many IDATs", MakePng(sixteenBitAlpha)},
      {"sRGB", MakePng(colour)},
      {"interlaced grey noise", MakePng(interlacedGrey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    ASSERT_TRUE(OnlyAcceptedChunks(c.bytes)) << ::testing::PrintToString(ChunkTypes(c.bytes));
    PngBench bench(ImageWith(SectorsFor(c.bytes.size()) + 6, {{3, c.bytes}}, 0x3C));
    CarvePng(bench.context, 3 * 512);
    ASSERT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAD.PNG"});
    EXPECT_EQ(bench.output.Read("AAAAAAAD.PNG"), c.bytes);
    EXPECT_EQ(bench.context.savedFiles, 1);
    // Exactly the file's own sectors are claimed, no more.
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, SectorsFor(c.bytes.size())));
  }
  // Confirms that colourChunks really wrote an sRGB chunk, so the "sRGB" case tests that chunk.
  const auto colourTypes = ChunkTypes(MakePng(colour));
  EXPECT_NE(std::find(colourTypes.begin(), colourTypes.end(), "sRGB"), colourTypes.end());
}

// Each case must leave nothing marked and nothing written, both with PNG chosen and with only JPEG
// chosen.
TEST(CarvePng, ChunksOutsideTheSevenRejectTheFile) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto plain = Convert("-size 64x48 plasma: -define png:exclude-chunks=all");
  const auto withText = Convert("-size 64x48 plasma:");  // ImageMagick's dates and background
  ASSERT_EQ(ChunkTypes(plain), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const auto textTypes = ChunkTypes(withText);
  ASSERT_GT(std::count(textTypes.begin(), textTypes.end(), "tEXt"), 0);
  const std::vector<uint8_t> cases[] = {
      withText,
      InsertChunk(plain, 1, MakeChunk("tEXt", {'a', 0, 'b'})),
      InsertChunk(plain, 1, MakeChunk("tIME", {7, 218, 5, 6, 13, 24, 37})),
      InsertChunk(plain, 1, MakeChunk("pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1})),
      InsertChunk(plain, 2, MakeChunk("iDAT", {})),  // types compare case and all
      InsertChunk(plain, 2, MakeChunk("bKGD", {0, 0, 0, 0, 0, 0})),
  };
  // With kTypeJpeg alone, PNG is not chosen, but the carver still walks the chain, so a refusal
  // must hold that way too.
  for (const uint32_t mask : {uint32_t{kTypePng}, uint32_t{kTypeJpeg}})
    for (const auto& png : cases) {
      PngBench bench(ImageWith(SectorsFor(png.size()) + 4, {{2, png}}));
      bench.settings.typeMask = mask;
      CarvePng(bench.context, 2 * 512);
      EXPECT_TRUE(MarkedSectors(bench).empty()) << ::testing::PrintToString(ChunkTypes(png));
      EXPECT_TRUE(bench.output.Files().empty());
    }
}

TEST(CarvePng, ChunkOfAtMostAMillionBytesWithItsCheckValue) {
  struct Case {
    uint32_t dataLength;
    uint32_t statedLength;
    bool kept;
  };
  // 999,996 data bytes is the largest length kept; one byte more is refused.
  const Case cases[] = {
      {999996, 999996, true},
      {999997, 999997, false},
      // A length near 2^32 must not wrap around into a chunk of nothing,
      // here followed at once by IEND.
      {0, 0xFFFFFFFCu, false},
  };
  for (const uint32_t mask : {uint32_t{kTypePng}, uint32_t{kTypeJpeg}})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.statedLength);
      auto png = HandMadeChain(c.dataLength, c.statedLength);
      // With no data, the IDAT's CRC sits at 41-44; erasing it puts IEND's header at 41. A stated
      // 0xFFFFFFFC plus the 12 header bytes wraps in 32 bits to 8, and 33 + 8 = 41 would land
      // exactly on IEND.
      if (c.dataLength == 0) png.erase(png.begin() + 41, png.begin() + 45);  // the IDAT check value
      PngBench bench(ImageWith(SectorsFor(png.size()) + 2, {{0, png}}));
      bench.settings.typeMask = mask;
      CarvePng(bench.context, 0);
      EXPECT_EQ(MarkedSectors(bench),
                c.kept ? SectorSpan(0, SectorsFor(png.size())) : std::vector<int64_t>{});
      EXPECT_TRUE(bench.output.Files().empty());  // zeros are no image data
    }
}

// IDATs of 999,996 zero bytes and one last IDAT sized so the file is `length` bytes.
std::vector<uint8_t> ChainOfLength(int64_t length) {
  // HandMadeChain(0, 0) is 57 bytes, and dropping the last 24 leaves the 33 bytes of signature and
  // IHDR. Full IDATs of 1,000,008 bytes are added while 24 bytes remain for the last IDAT's header
  // and CRC and for IEND. For 104,857,600 this adds 104 full chunks, giving 104,000,865 bytes, and
  // leaves a last IDAT of 856,711 data bytes.
  std::vector<uint8_t> png = HandMadeChain(0, 0);
  png.resize(png.size() - 24);  // drop the empty IDAT and IEND
  png.reserve(size_t(length));
  const auto full = MakeChunk("IDAT", std::vector<uint8_t>(999996, 0));
  while (int64_t(png.size()) + int64_t(full.size()) + 24 <= length)
    png.insert(png.end(), full.begin(), full.end());
  const auto last =
      MakeChunk("IDAT", std::vector<uint8_t>(size_t(length - int64_t(png.size()) - 24), 0));
  png.insert(png.end(), last.begin(), last.end());
  const auto iend = MakeChunk("IEND", {});
  png.insert(png.end(), iend.begin(), iend.end());
  return png;
}

TEST(CarvePng, FileOfAtMostOneHundredMebibytesWhetherOrNotChosen) {
  // Unchosen, the window lacks the bodies it skipped; the limit still counts them.
  for (const int64_t length : {int64_t{104857600}, int64_t{104857601}})
    for (const uint32_t mask : {uint32_t{kTypePng}, uint32_t{kTypeJpeg}}) {
      SCOPED_TRACE(::testing::Message() << length << " mask " << mask);
      auto png = ChainOfLength(length);
      ASSERT_EQ(int64_t(png.size()), length);
      const int sectors = SectorsFor(png.size());
      PngBench bench(ImageWith(sectors + 1, {{0, png}}));
      // Frees this copy, so only the bench's image holds the 100 MiB.
      png = {};
      bench.settings.typeMask = mask;
      CarvePng(bench.context, 0);
      // Only the first and last sectors are checked, not the whole span.
      if (length == 104857600) {
        EXPECT_TRUE(bench.bitmap.IsSectorMarked(0));
        EXPECT_TRUE(bench.bitmap.IsSectorMarked(sectors - 1));
      } else {
        EXPECT_TRUE(MarkedSectors(bench).empty());
      }
    }
}

// The 1000 × 900 noise picture is about 2.7 MB, so IDATs of 900,000 bytes give at least three. The
// splice inserts one 512-byte sector of 0xEE after the first 195 sectors. Placed at sector 5, that
// inserted sector is image sector 200, which is marked as taken.
TEST(CarvePng, TypeNotChosenClaimsTheSameSectorsReadingOnlyAroundChunkHeaders) {
  PngOptions options;
  options.width = 1000;
  options.height = 900;
  options.noise = true;
  options.idatSize = 900000;  // bodies of many read-ahead windows each
  const auto png = MakePng(options);
  const auto types = ChunkTypes(png);
  const int chunks = int(types.size());
  ASSERT_GE(std::count(types.begin(), types.end(), "IDAT"), 3);
  // Sector 200, inside the second IDAT body, belongs to another file.
  std::vector<uint8_t> spliced(png.begin(), png.begin() + 195 * 512);
  spliced.resize(196 * 512, 0xEE);
  spliced.insert(spliced.end(), png.begin() + 195 * 512, png.end());
  std::vector<int64_t> claimedWhenChosen;
  int readsWhenChosen = 0;
  for (const bool chosen : {true, false}) {
    PngBench bench(ImageWith(SectorsFor(spliced.size()) + 40, {{5, spliced}}, 0x77));
    bench.bitmap.MarkSector(200);
    // Unchosen, the carver must claim the same sectors as when chosen while reading no more than
    // once per chunk. Chosen, it needs more than five reads per chunk.
    bench.settings.typeMask = chosen ? kTypePng : kTypeJpeg | kTypeRaw;
    const int before = bench.source->reads;
    CarvePng(bench.context, 5 * 512);
    const int reads = bench.source->reads - before;
    if (chosen) {
      claimedWhenChosen = MarkedSectors(bench);
      readsWhenChosen = reads;
      EXPECT_EQ(claimedWhenChosen, SectorSpan(5, SectorsFor(spliced.size())));
      EXPECT_EQ(bench.output.Read("AAAAAAAF.PNG"), png);
    } else {
      EXPECT_EQ(MarkedSectors(bench), claimedWhenChosen);
      EXPECT_LE(reads, chunks);
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_EQ(bench.context.savedFiles, 0);
    }
  }
  EXPECT_GT(readsWhenChosen, 5 * chunks);
}

// The first 2048 bytes are four sectors; resizing to 3072 inserts two sectors of 0xAB, which land
// at image sectors 5 and 6 once the file is placed at sector 1.
TEST(CarvePng, StepsOverSectorsOfAnEarlierFile) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto png = Convert("-size 64x48 plasma: -define png:exclude-chunks=all");
  std::vector<uint8_t> spliced(png.begin(), png.begin() + 2048);
  spliced.resize(3 * 1024, 0xAB);  // sectors 5 and 6 belong to other files
  spliced.insert(spliced.end(), png.begin() + 2048, png.end());
  PngBench bench(ImageWith(SectorsFor(spliced.size()) + 4, {{1, spliced}}));
  bench.bitmap.MarkSector(5);
  bench.bitmap.MarkSector(6);
  CarvePng(bench.context, 512);
  EXPECT_EQ(bench.output.Read("AAAAAAAB.PNG"), png);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(spliced.size())));
}

// Sector 0 holds the signature, and sector 40 (offset 20,480) lies inside the first 60,000-byte
// IDAT body. When PNG is chosen, either bad sector refuses the file.
TEST(CarvePng, UnreadableSectorRejectsUnlessItLiesInASkippedBody) {
  PngOptions options;
  options.width = 200;
  options.height = 200;
  options.noise = true;
  options.idatSize = 60000;
  const auto png = MakePng(options);
  for (const int64_t bad : {int64_t{0}, int64_t{40}}) {
    PngBench bench(ImageWith(SectorsFor(png.size()) + 2, {{0, png}}), {bad});
    CarvePng(bench.context, 0);
    EXPECT_TRUE(MarkedSectors(bench).empty()) << bad;
    EXPECT_TRUE(bench.output.Files().empty());
  }
  // Unchosen, the body holding sector 40 is skipped rather than read, so its damage does not stop
  // the whole file from being claimed.
  PngBench bench(ImageWith(SectorsFor(png.size()) + 2, {{0, png}}), {40});
  bench.settings.typeMask = kTypeJpeg;
  CarvePng(bench.context, 0);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(0, SectorsFor(png.size())));
}

TEST(CarvePng, ScanRangeEnd) {
  // Stored, not deflated: 2 rows of 222 grey pixels make a file of 514
  // bytes, whose IEND check value straddles the end of its first sector.
  PngOptions stored;
  // Level 0 stores the rows; each row is 1 filter byte plus 222 pixels, and the file comes to 514
  // bytes.
  stored.width = 222;
  stored.height = 2;
  stored.colorType = PNG_COLOR_TYPE_GRAY;
  stored.level = 0;
  const auto small = MakePng(stored);
  ASSERT_EQ(small.size(), 514u);
  {
    PngBench bench(ImageWith(4, {{2, small}}));
    // Only sector 2 may be read, so the last two bytes, IEND's check value, lie beyond the range.
    bench.context.rangeLastSector = 2;
    CarvePng(bench.context, 2 * 512);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 1));
    // Every row is there: the picture short of its last bytes still decodes.
    EXPECT_EQ(bench.output.Read("AAAAAAAC.PNG"),
              std::vector<uint8_t>(small.begin(), small.begin() + 512));
  }
  // A range that ends inside image data leaves the next chunk header unread.
  PngOptions options;
  // This 64 × 48 noise picture spans more than six sectors, so a range ending at sector 6 cuts
  // into its image data.
  options.noise = true;
  const auto png = MakePng(options);
  ASSERT_GT(SectorsFor(png.size()), 6);
  PngBench bench(ImageWith(SectorsFor(png.size()) + 4, {{2, png}}));
  bench.context.rangeLastSector = 6;
  CarvePng(bench.context, 2 * 512);
  EXPECT_TRUE(MarkedSectors(bench).empty());
  EXPECT_TRUE(bench.output.Files().empty());
}

TEST(CarvePng, ChainThatDoesNotDecodeKeepsItsSectorsButIsNotWritten) {
  const auto png = MakePng({});
  const auto types = ChunkTypes(png);
  ASSERT_EQ(types.front(), "IHDR");
  auto badIdatCheck = png;
  // Chunk 1, the one after IHDR, has its CRC at at + 8 + length; flipping one bit breaks it.
  badIdatCheck[ListChunks(png)[1].at + 8 + ListChunks(png)[1].length] ^= 0x01;
  auto badSignature = png;
  badSignature[5] = 0x0B;  // only the first four bytes are tested by the walk
  auto badData = png;
  // Overwrites the first 40 bytes of that chunk's compressed data.
  for (size_t i = 0; i < 40; ++i) badData[ListChunks(png)[1].at + 8 + i] = uint8_t(i * 37);
  const std::vector<uint8_t> cases[] = {
      RemoveChunk(png, 0),                                // no IHDR
      InsertChunk(png, 0, MakeChunk("IDAT", {1, 2, 3})),  // IDAT before IHDR
      InsertChunk(png, 1, MakeChunk("IEND", {})),         // IEND before the image data
      badIdatCheck,
      badSignature,
      badData,
      HandMadeChain(100, 100),
  };
  // Each broken chain or undecodable file is written nowhere, yet sector 1 stays claimed.
  for (const auto& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(ChunkTypes(bytes)));
    PngBench bench(ImageWith(SectorsFor(bytes.size()) + 2, {{1, bytes}}));
    CarvePng(bench.context, 512);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_EQ(bench.context.savedFiles, 0);
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(1));
  }
}

// The extended rules take the ancillary chunks ImageMagick writes by
// default, and an animated PNG's own, proving each chunk by its check value;
// the classic rules refuse them.
TEST(CarvePng, ExtendedRulesTakeEveryLetteredChunkWithItsCheckValue) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto png = Convert("-size 64x48 plasma: -set comment 'a card of holidays'");
  ASSERT_FALSE(png.empty());
  std::vector<std::string> types;
  for (const Chunk& chunk : ListChunks(png)) types.push_back(chunk.type);
  ASSERT_NE(std::find(types.begin(), types.end(), "tEXt"), types.end());
  const auto image = ImageWith(SectorsFor(png.size()) + 2, {{1, png}});
  {
    PngBench bench(image);
    // The classic rules refuse ImageMagick's default tEXt and similar chunks as a broken
    // structure.
    EXPECT_EQ(CarvePng(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(bench.output.Files().empty());
  }
  {
    PngBench bench(image);
    bench.settings.rules = RuleSet::Extended;
    const CarveResult result = CarvePng(bench.context, 512);
    EXPECT_TRUE(result.Kept());
    EXPECT_EQ(bench.output.Read(OutputName(1, ".PNG")), png);
    // Under the extended rules the file is kept whole, and its record's verdict says it decoded.
    EXPECT_EQ(bench.context.output->Records().front().verdict, Verdict::Decoded);
  }
  // One byte of the comment changed: its chunk's check value no longer holds.
  for (const Chunk& chunk : ListChunks(png)) {
    if (chunk.type != "tEXt") continue;
    auto damaged = png;
    // Flips bit 0x20 of the first data byte, changing a keyword letter's case, so the stored CRC
    // no longer matches.
    damaged[chunk.at + 8] ^= 0x20;
    PngBench bench(ImageWith(SectorsFor(png.size()) + 2, {{1, damaged}}));
    bench.settings.rules = RuleSet::Extended;
    EXPECT_EQ(CarvePng(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
}

TEST(CarvePng, BadStartsTakeNothing) {
  const auto png = MakePng({});
  auto notPng = png;
  // A lower-case 'p' breaks the signature, so the first start claims nothing.
  notPng[1] = 'p';
  PngBench bench(
      ImageWith(SectorsFor(png.size()) + 2, {{0, notPng}, {SectorsFor(png.size()), png}}));
  CarvePng(bench.context, 0);
  EXPECT_TRUE(MarkedSectors(bench).empty());
  // A start on a sector already taken must return without reading, leaving only that sector
  // marked.
  bench.bitmap.MarkSector(SectorsFor(png.size()));
  const int before = bench.source->reads;
  CarvePng(bench.context, SectorsFor(png.size()) * 512);
  EXPECT_EQ(bench.source->reads, before);
  EXPECT_EQ(MarkedSectors(bench), std::vector<int64_t>{SectorsFor(png.size())});
  EXPECT_TRUE(bench.output.Files().empty());
}

TEST(CarvePng, DamagedPicturesNeverCrash) {
  PngOptions options;
  options.interlaced = true;
  options.idatSize = 700;
  const auto png = MakePng(options);
  std::mt19937 random(42);
  // 400 trials change three random bytes each, always past offset 4, with a different fill byte
  // each time and alternating between PNG chosen and unchosen.
  for (int i = 0; i < 400; ++i) {
    auto damaged = png;
    for (int k = 0; k < 3; ++k) damaged[4 + random() % (damaged.size() - 4)] = uint8_t(random());
    PngBench bench(ImageWith(SectorsFor(damaged.size()) + 3, {{0, damaged}}, uint8_t(i)));
    bench.settings.typeMask = i % 2 ? kTypePng : kTypeJpeg;
    const CarveResult result = CarvePng(bench.context, 0);
    // A chain that reached IEND keeps a run from the start, decoded or not;
    // any other refusal gives every sector back.
    const auto marked = MarkedSectors(bench);
    // A kept file or a failed validation commits a run of sectors from sector 0; every other
    // refusal leaves nothing marked.
    const bool committed = result.Kept() || result.refusal == Refusal::ValidationFailed;
    EXPECT_EQ(marked.empty(), !committed) << i;
    if (committed) {
      EXPECT_EQ(marked, SectorSpan(0, static_cast<int64_t>(marked.size()))) << i;
    }
    // What is written is the damaged picture's own bytes, and it decodes.
    for (const std::string& name : bench.output.Files()) {
      const auto written = bench.output.Read(name);
      EXPECT_TRUE(result.Kept()) << i;
      EXPECT_TRUE(DecodePng(written)) << i;
      // A written file must be a prefix of the damaged bytes, and it must decode.
      EXPECT_TRUE(written.size() <= damaged.size() &&
                  std::equal(written.begin(), written.end(), damaged.begin()))
          << i;
    }
  }
}

TEST(DecodePng, HeadersClaimingHugePicturesAreRefusedQuickly) {
  const auto ihdr = [](uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The IHDR fields are depth 16, colour type 6 (8 bytes per pixel) and interlace 1.
    const std::vector<uint8_t> fields = {uint8_t(width >> 24),
                                         uint8_t(width >> 16),
                                         uint8_t(width >> 8),
                                         uint8_t(width),
                                         uint8_t(height >> 24),
                                         uint8_t(height >> 16),
                                         uint8_t(height >> 8),
                                         uint8_t(height),
                                         16,
                                         6,
                                         0,
                                         0,
                                         1};
    const auto chunk = MakeChunk("IHDR", fields);
    png.insert(png.end(), chunk.begin(), chunk.end());
    std::vector<uint8_t> compressed(64);
    // compress sets `size` to the compressed length of the 4,096 zeros, and the vector is cut to
    // it.
    uLongf size = compressed.size();
    const std::vector<uint8_t> zeros(4096, 0);
    compress(compressed.data(), &size, zeros.data(), zeros.size());
    compressed.resize(size);
    const auto idat = MakeChunk("IDAT", compressed);
    png.insert(png.end(), idat.begin(), idat.end());
    const auto iend = MakeChunk("IEND", {});
    png.insert(png.end(), iend.begin(), iend.end());
    return png;
  };
  const auto start = std::chrono::steady_clock::now();
  // A million-pixel row at 8 bytes a pixel is far more than 4,096 bytes, so the data runs out
  // after a row.
  EXPECT_FALSE(DecodePng(ihdr(1000000, 1000000)));  // data runs out after a row
  EXPECT_FALSE(DecodePng(ihdr(1000001, 1)));
  EXPECT_FALSE(DecodePng(ihdr(1, 0x7FFFFFFF)));
  EXPECT_FALSE(DecodePng({}));
  // The five-second bound means none of these refusals may work through the full stated picture
  // size.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // An ordinary libpng file decodes, so the refusals above are not a decoder that fails on
  // everything.
  EXPECT_TRUE(DecodePng(MakePng({})));
}

}  // namespace
}  // namespace snapsalvage
