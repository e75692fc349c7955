// The checks that read a file slice by slice from the source must judge it
// as they judged its bytes in memory, and hold no verdict over bytes that
// would not read again.
#include <gtest/gtest.h>
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <random>

#include "carvers/images/bmp.h"
#include "carvers/images/jpeg.h"
#include "carvers/images/png.h"
#include "scan/run_bytes.h"
#include "scan/sector_list.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// libjpeg's own memory source over the whole picture: the verdict the scan
// gave before it read pictures in slices.
bool DecodesFromMemory(const std::vector<uint8_t>& bytes) {
  struct Error {
    jpeg_error_mgr manager;
    jmp_buf fatal;
    bool ended = false;
  } error;
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr i) {
    longjmp(reinterpret_cast<Error*>(i->err)->fatal, 1);
  };
  error.manager.emit_message = [](j_common_ptr i, int level) {
    auto* e = reinterpret_cast<Error*>(i->err);
    if (level == -1 && e->manager.msg_code == JWRN_JPEG_EOF) e->ended = true;
  };
  if (setjmp(error.fatal)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = 576L << 20;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                             info.output_width * info.output_components, 1);
  while (info.output_scanline < info.output_height && !error.ended)
    jpeg_read_scanlines(&info, row, 1);
  if (!error.ended) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::vector<uint8_t> ConvertJpeg(const std::string& options) {
  return MadeByScript("convert -seed 5 " + options + " JPEG:out");
}

TEST(StreamedJpegCheck, JudgesDamagedPicturesAsTheMemorySourceDid) {
  std::vector<std::vector<uint8_t>> pictures = {MakeJpegOf(203, 97, 3, false),
                                                MakeJpegOf(203, 97, 4, true)};
  // Pictures of several slices, so that damage lands on either side of a
  // slice's end.
  for (const char* options : {"-size 700x500 xc: +noise Random -quality 92",
                              "-size 700x500 xc: +noise Random -quality 92 -interlace Plane"}) {
    auto picture = ConvertJpeg(options);
    if (picture.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
    ASSERT_GT(picture.size(), 3u * 65536);
    pictures.push_back(std::move(picture));
  }
  std::mt19937 random(11);
  int decodedBoth = 0, refusedBoth = 0;
  for (const auto& picture : pictures) {
    std::vector<std::vector<uint8_t>> variants{picture};
    for (size_t cut : {size_t{2}, size_t{3}, size_t{200}, size_t{65535}, size_t{65536},
                       size_t{65537}, picture.size() / 2, picture.size() - 2, picture.size() - 1})
      if (cut < picture.size()) variants.emplace_back(picture.begin(), picture.begin() + cut);
    for (int k = 0; k < 40; ++k) {
      variants.push_back(picture);
      variants.back()[2 + random() % (picture.size() - 2)] ^= uint8_t(1 + random() % 255);
    }
    // A segment length that points past the end: the decoder skips through
    // the end of the data.
    variants.push_back(picture);
    variants.back().resize(std::min<size_t>(picture.size(), 70000));
    variants.back()[4] = 0xFF;
    variants.back()[5] = 0xF0;
    for (const auto& variant : variants) {
      int32_t w = 0, h = 0;
      const JpegDecodeResult result = DecodeJpeg(variant, w, h);
      const bool sliced =
          result == JpegDecodeResult::Decoded || result == JpegDecodeResult::Damaged;
      ASSERT_EQ(sliced, DecodesFromMemory(variant)) << "variant of " << variant.size() << " bytes";
      (sliced ? decodedBoth : refusedBoth)++;
    }
  }
  // Both verdicts occur: the table proves agreement, not a constant answer.
  EXPECT_GT(decodedBoth, 0);
  EXPECT_GT(refusedBoth, 0);
}

TEST(RunBytes, ReadsAFragmentedFileAndFailsWhereTheSourceDoes) {
  const auto picture = MakeJpegOf(320, 240, 3, false);
  const int64_t sectors = SectorsFor(static_cast<int64_t>(picture.size()));
  const std::set<int64_t> holes = {7, 8, 30};
  CarverBench bench(ImageWithHoles(sectors + 40, 3, picture, holes, 0x5A), {31});
  const auto place = SectorSpan(3, sectors, holes);
  const SectorList list(place);
  EXPECT_EQ(list.ToVector(), place);
  EXPECT_GT(list.Stretches().size(), 2u);

  // Whole and readable: every byte where the file has it, in any slicing.
  const auto readable = SectorSpan(3, std::min<int64_t>(sectors, 20), holes);
  const int64_t length = static_cast<int64_t>(readable.size()) * 512 - 100;
  RunBytes bytes(*bench.source, readable, 512, length);
  std::vector<uint8_t> read(static_cast<size_t>(length));
  for (int64_t at = 0; at < length; at += 333)
    ASSERT_EQ(bytes.ReadAt(at, read.data() + at, std::min<int64_t>(333, length - at)),
              std::min<int64_t>(333, length - at));
  EXPECT_TRUE(std::equal(read.begin(), read.end(), picture.begin()));
  EXPECT_EQ(bytes.ReadAt(length, read.data(), 10), 0);
  EXPECT_FALSE(bytes.Failed());

  // Sector 31 reads no more: no decoder may call the picture sound.
  ASSERT_NE(std::find(place.begin(), place.end(), 31), place.end());
  RunBytes broken(*bench.source, list, 512, static_cast<int64_t>(picture.size()));
  int32_t w = 0, h = 0;
  EXPECT_NE(DecodeJpeg(broken, w, h), JpegDecodeResult::Decoded);
  EXPECT_TRUE(broken.Failed());
}

TEST(SectorList, StandsForTheListOfSectorsItKeepsAsStretches) {
  const std::vector<std::vector<int64_t>> cases = {
      {}, {5}, {5, 6, 7, 8}, {9, 3, 4, 5, 100, 101, 7}, {1, 1, 2}, {4, 3, 2, 1}};
  for (const auto& sectors : cases) {
    SectorList list(sectors);
    ASSERT_EQ(list.size(), sectors.size());
    EXPECT_EQ(list.ToVector(), sectors);
    EXPECT_EQ(std::vector<int64_t>(list.begin(), list.end()), sectors);
    for (size_t i = 0; i < sectors.size(); ++i) EXPECT_EQ(list[i], sectors[i]);
    if (!sectors.empty()) {
      EXPECT_EQ(list.front(), sectors.front());
      EXPECT_EQ(list.back(), sectors.back());
      list.pop_back();
      EXPECT_EQ(list.ToVector(), std::vector<int64_t>(sectors.begin(), sectors.end() - 1));
    }
  }
  // A file in one piece is one entry, however long.
  SectorList video;
  for (int64_t s = 1000; s < 1000 + 4000000; ++s) video.push_back(s);
  EXPECT_EQ(video.Stretches().size(), 1u);
  EXPECT_TRUE(video.Contiguous());
  EXPECT_EQ(video[3999999], 1000 + 3999999);
}

}  // namespace
}  // namespace snapsalvage
