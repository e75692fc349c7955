// MP3 under the extended rules: an ID3v2 tag or a bare frame header starts
// a file, frames chained header to header and the tags players append end
// it; a frame in the middle of a stream leaves the stream to its start; the
// demux in the validator process; the classic rules' silence.
#include "carvers/containers/mp3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

std::string Tone(const char* rate = "44100") {
  return std::string("-f lavfi -i sine=frequency=440:duration=4:sample_rate=") + rate + " ";
}

// ffmpeg writes an ID3v2.4 tag and a LAME "Info" first frame by default.
const Bytes& Stereo() {
  return FfmpegFile(Tone() + "-ac 2 -c:a libmp3lame -f mp3", ".mp3");
}
const Bytes& Id3v23AndV1() {
  return FfmpegFile(Tone() +
                        "-c:a libmp3lame -id3v2_version 3 -write_id3v1 1 -write_xing 0 "
                        "-metadata title=Tone -metadata artist=Sine -f mp3",
                    ".mp3");
}
const Bytes& Vbr() {
  return FfmpegFile(Tone() + "-c:a libmp3lame -q:a 4 -f mp3", ".mp3");
}
const Bytes& Mpeg2() {
  return FfmpegFile(Tone("22050") + "-c:a libmp3lame -f mp3", ".mp3");
}
const Bytes& Mpeg25() {
  return FfmpegFile(Tone("8000") + "-c:a libmp3lame -f mp3", ".mp3");
}
// At 48 kHz and 128 kbit/s every frame is 384 bytes: one begins on every
// third sector start, as frames do all through a stream.
const Bytes& Untagged() {
  return FfmpegFile(Tone("48000") + "-c:a libmp3lame -b:a 128k -id3v2_version 0 -f mp3", ".mp3");
}
const Bytes& Tagged48k() {
  return FfmpegFile(Tone("48000") + "-c:a libmp3lame -b:a 128k -f mp3", ".mp3");
}

// A frame's length from its header (layer III), 0 when it is none.
size_t FrameLength(const uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE6) != 0xE2 || (p[1] & 0x18) == 0x08) return 0;
  const int index = p[2] >> 4, rate = p[2] >> 2 & 3;
  if (index == 0 || index == 15 || rate == 3) return 0;
  const bool mpeg1 = (p[1] & 0x18) == 0x18;
  constexpr int kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  constexpr int kOthers[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const int rates[] = {44100, 48000, 32000};
  const int sampleRate = rates[rate] >> ((p[1] & 0x18) == 0x18 ? 0 : (p[1] & 0x18) == 0x10 ? 1 : 2);
  return (mpeg1 ? 144 : 72) * (mpeg1 ? kMpeg1 : kOthers)[index] * 1000 / sampleRate +
         (p[2] >> 1 & 1);
}

// Where the file's frames begin, after its ID3v2 tag; the last entry is
// where they end.
std::vector<size_t> Frames(const Bytes& mp3) {
  size_t at = 0;
  if (mp3.size() >= 10 && std::memcmp(mp3.data(), "ID3", 3) == 0)
    at = 10 + (size_t(mp3[6]) << 21 | size_t(mp3[7]) << 14 | size_t(mp3[8]) << 7 | mp3[9]);
  std::vector<size_t> frames;
  for (size_t length = 0; at + 4 <= mp3.size() && (length = FrameLength(&mp3[at])) != 0;
       at += length)
    frames.push_back(at);
  frames.push_back(at);
  return frames;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

void PutLe32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

// An APE tag of text items: its footer, and its header when asked.
Bytes ApeTag(const std::vector<std::pair<std::string, std::string>>& items, bool header,
             uint32_t version = 2000) {
  Bytes body;
  for (const auto& [key, value] : items) {
    PutLe32(body, uint32_t(value.size()));
    PutLe32(body, 0);
    body = Join(Join(body, Text(key)), Join({0}, Text(value)));
  }
  const auto block = [&](bool isHeader) {
    Bytes b = Text("APETAGEX");
    PutLe32(b, version);
    PutLe32(b, uint32_t(body.size() + 32));
    PutLe32(b, uint32_t(items.size()));
    PutLe32(b, (header ? 1u << 31 : 0) | (isHeader ? 1u << 29 : 0));
    b.resize(32, 0);
    return b;
  };
  return Join(header ? Join(block(true), body) : body, block(false));
}

Bytes Lyrics3(const std::string& lyrics) {
  char size[8];
  std::snprintf(size, sizeof size, "%05zu", lyrics.size());
  const std::string fields = "LYRICSBEGININD0000210LYR" + std::string(size) + lyrics;
  std::snprintf(size, sizeof size, "%06zu", fields.size());
  return Text(fields + size + "LYRICS200");
}

Bytes Id3v1() {
  Bytes tag = Text("TAG");
  tag.resize(128, 0);
  std::memcpy(&tag[3], "Tone", 4);
  return tag;
}

// ffmpeg decodes it to the end, stopping at the first error.
bool Decodes(const std::string& path) {
  return std::system(("ffmpeg -nostdin -v quiet -xerror -i '" + path + "' -f null -").c_str()) == 0;
}
bool Demuxes(const std::string& path) {
  return std::system(("ffprobe -v error -count_packets '" + path + "' >/dev/null").c_str()) == 0;
}

TEST(CarveMp3, RecognisesTagsAndChainedFrames) {
  const Bytes& untagged = Untagged();
  if (untagged.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  Bytes brokenChain = untagged;
  brokenChain[384] = 0x00;  // the second header, inside the first sector
  Bytes freeFormat = untagged;
  freeFormat[2] &= 0x0F;
  Bytes layerII = untagged;
  layerII[1] = 0xFD;
  const struct {
    const char* name;
    const Bytes& start;
    FileTypeCode classic, extended;
  } cases[] = {
      {"ID3v2 tag", Stereo(), Id3Audio, Id3Audio},
      {"bare frame", untagged, kNoType, Mp3Frame},
      {"second header broken", brokenChain, kNoType, kNoType},
      {"free format", freeFormat, kNoType, kNoType},
      {"layer II", layerII, kNoType, kNoType},
      {"JPEG", MakeJpeg(16, 16), JpegApp, JpegApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sector = ImageWith(1, {{0, c.start}});
    EXPECT_EQ(ClassifySector(sector.data()), c.classic);
    EXPECT_EQ(ClassifySector(sector.data(), RuleSet::Extended), c.extended);
  }
}

TEST(CarveMp3, RescuesFfmpegFilesByteForByte) {
  const struct {
    const char* name;
    const Bytes& file;
    uint8_t filler;
  } cases[] = {
      {"ID3v2.4, stereo, Info frame", Stereo(), 0x5A},
      {"ID3v2.3, no Info frame, ID3v1", Id3v23AndV1(), 0xFF},
      {"VBR", Vbr(), 0x00},
      {"MPEG-2, 22 kHz", Mpeg2(), 0x5A},
      {"MPEG-2.5, 8 kHz", Mpeg25(), 0x5A},
      {"no ID3v2", Untagged(), 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
    const Bytes image = ImageWith(SectorsFor(c.file.size()) + 6, {{2, c.file}}, c.filler);
    ExtendedBench bench(image);
    const CarveResult result = CarveMp3(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".MP3")), c.file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
    EXPECT_TRUE(Decodes(bench.output.Path() + OutputName(2, ".MP3")));
  }
  const Bytes& v1 = Id3v23AndV1();
  ASSERT_GT(v1.size(), 128u);
  EXPECT_EQ(Bytes(v1.end() - 128, v1.end() - 125), Text("TAG"));
}

// The tags that follow the frames, in the orders taggers write them, come
// with the file; bytes that only look like one's start do not.
TEST(CarveMp3, TakesTheTagsPlayersAppend) {
  const Bytes& frames = Untagged();
  if (frames.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  const Bytes ape = ApeTag({{"Title", "Tone"}, {"Artist", "Sine"}}, true);
  Bytes badFooter = ape;
  badFooter[badFooter.size() - 32 + 12] ^= 1;  // the footer's size
  // ffmpeg's decoder takes a tag it does not know where it lies (Lyrics3
  // before an APE tag, an APE tag without header) for a broken frame; its
  // demuxer reads every file through.
  const struct {
    const char* name;
    Bytes tail;
    size_t taken;
    bool decodes;
  } cases[] = {
      {"APEv2, Lyrics3, ID3v1", Join(Join(ape, Lyrics3("[00:01]la la")), Id3v1()), SIZE_MAX, true},
      {"Lyrics3, APEv2", Join(Lyrics3("la"), ape), SIZE_MAX, false},
      {"APEv1 (no header), ID3v1", Join(ApeTag({{"Title", "Tone"}}, false, 1000), Id3v1()),
       SIZE_MAX, false},
      {"empty APE footer", ApeTag({}, false), SIZE_MAX, true},
      {"extended ID3v1", Join(Join(Text("TAG+"), Bytes(223, 0x20)), Id3v1()), SIZE_MAX, true},
      {"APE footer disagreeing", badFooter, 0, true},
      {"Lyrics3 of a wrong size", Text("LYRICSBEGININD0000210000020LYRICS200"), 0, true},
      {"zeros before an ID3v1", Join(Bytes(16, 0), Id3v1()), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Join(frames, c.tail);
    const size_t taken = std::min(c.taken, c.tail.size());
    ExtendedBench bench(ImageWith(SectorsFor(file.size()) + 4, {{1, file}}, 0x5A));
    const CarveResult result = CarveMp3(bench.context, 512);
    EXPECT_EQ(result.length, int64_t(frames.size() + taken));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    const std::string path = bench.output.Path() + OutputName(1, ".MP3");
    EXPECT_EQ(ReadWholeFile(path), Bytes(file.begin(), file.begin() + long(frames.size() + taken)));
    EXPECT_TRUE(c.decodes ? Decodes(path) : Demuxes(path));
  }
}

TEST(CarveMp3, TheId3v2TagAndWhatFollowsIt) {
  const Bytes& mp3 = Stereo();
  if (mp3.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  const size_t tag = Frames(mp3).front();
  const Bytes header(mp3.begin(), mp3.begin() + long(tag));
  const Bytes rest(mp3.begin() + long(tag), mp3.end());
  // A v2.4 footer repeats the header as "3DI" after the tag's body.
  Bytes footed = header;
  footed[5] |= 0x10;
  Bytes footer = header;
  footer.resize(10);
  std::memcpy(footer.data(), "3DI", 3);
  footer[5] |= 0x10;
  Bytes badVersion = mp3;
  badVersion[3] = 5;
  const struct {
    const char* name;
    Bytes file;
    Refusal refusal;
  } cases[] = {
      {"footer", Join(Join(footed, footer), rest), Refusal::None},
      {"zeros after the tag", Join(Join(header, Bytes(1000, 0)), rest), Refusal::None},
      {"too many zeros after the tag", Join(Join(header, Bytes(5000, 0)), rest),
       Refusal::StructureBroken},
      {"no frame after the tag", Join(header, Bytes(4000, 0x5A)), Refusal::StructureBroken},
      {"ID3v2.5", badVersion, Refusal::Signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(SectorsFor(c.file.size()) + 4, {{1, c.file}}, 0x5A));
    const CarveResult result = CarveMp3(bench.context, 512);
    EXPECT_EQ(result.refusal, c.refusal);
    if (c.refusal != Refusal::None) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".MP3")), c.file);
    EXPECT_TRUE(Decodes(bench.output.Path() + OutputName(1, ".MP3")));
  }
}

// A bare header is no file: eight frames must chain. Noise the classifier
// answers as a frame (a 320 kbit/s header, whose next one lies beyond the
// signature's bytes) comes to nothing.
TEST(CarveMp3, NoiseIsNoMp3) {
  const Bytes& mp3 = Untagged();
  if (mp3.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  const std::vector<size_t> frames = Frames(mp3);
  ASSERT_GT(frames.size(), 9u);
  for (const int count : {7, 8}) {
    SCOPED_TRACE(count);
    const Bytes first(mp3.begin(), mp3.begin() + long(frames[size_t(count)]));
    ExtendedBench bench(ImageWith(SectorsFor(first.size()) + 4, {{1, first}}, 0x5A));
    const CarveResult result = CarveMp3(bench.context, 512);
    if (count < 8) {
      EXPECT_EQ(result.refusal, Refusal::StructureBroken);
      EXPECT_TRUE(MarkedSectors(bench).empty());
    } else {
      EXPECT_EQ(result.length, int64_t(first.size()));
      EXPECT_EQ(bench.output.Read(OutputName(1, ".MP3")), first);
    }
  }
  std::mt19937 random(20240611);
  Bytes noise(size_t(4) << 20);
  for (uint8_t& b : noise) b = uint8_t(random());
  const Bytes lone = {0xFF, 0xFB, 0xE0, 0x44};
  int planted = 0;
  for (size_t sector = 5; sector * 512 < noise.size(); sector += 97, ++planted)
    std::copy(lone.begin(), lone.end(), noise.begin() + long(sector * 512));
  ASSERT_EQ(ClassifySector(noise.data() + 5 * 512, RuleSet::Extended), Mp3Frame);
  ScanBench bench(noise);
  bench.request.rules = RuleSet::Extended;
  const ScanSummary summary = bench.Run();
  EXPECT_TRUE(summary.files.empty());
  EXPECT_GE(summary.refusals.Count("MP3", Refusal::StructureBroken), planted);
}

TEST(CarveMp3, CutShort) {
  const Bytes& mp3 = Vbr();
  if (mp3.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  const std::vector<size_t> frames = Frames(mp3);
  // The file ends with the last frame whole before the range ends, or
  // before a sector that cannot be read.
  const auto lastWholeBefore = [&](size_t end) {
    size_t whole = 0;
    for (const size_t frame : frames)
      if (frame <= end) whole = frame;
    return whole;
  };
  const struct {
    const char* name;
    int64_t rangeLastSector;
    std::set<int64_t> bad;
    size_t length;
  } cases[] = {
      {"range", 20, {}, lastWholeBefore(20 * 512)},
      {"unreadable sector", -1, {15}, lastWholeBefore(14 * 512)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(SectorsFor(mp3.size()) + 3, {{1, mp3}}), c.bad);
    if (c.rangeLastSector >= 0) bench.context.rangeLastSector = c.rangeLastSector;
    const CarveResult result = CarveMp3(bench.context, 512);
    EXPECT_EQ(result.length, int64_t(c.length));
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".MP3")),
              Bytes(mp3.begin(), mp3.begin() + long(c.length)));
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_TRUE(bench.context.output->Records()[0].truncated);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(c.length)));
  }
}

// A frame begins on every third sector start of the untagged file, and a
// tag padded to a sector puts the tagged file's frames there too: each
// stream still comes back as one file, from its start.
TEST(CarveMp3, OnlyTheExtendedRulesRescueIt) {
  const Bytes& untagged = Untagged();
  const Bytes& tagged = Tagged48k();
  if (untagged.empty() || tagged.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  const size_t tag = Frames(tagged).front();
  Bytes padded(tagged.begin(), tagged.begin() + long(tag));
  padded.resize(512, 0);
  padded[8] = (512 - 10) >> 7;
  padded[9] = (512 - 10) & 0x7F;
  padded = Join(padded, Bytes(tagged.begin() + long(tag), tagged.end()));
  for (const Bytes* file : std::initializer_list<const Bytes*>{&untagged, &padded}) {
    size_t onSectorStarts = 0;
    for (const size_t frame : Frames(*file)) onSectorStarts += frame > 0 && frame % 512 == 0;
    EXPECT_GT(onSectorStarts, 10u);
    ExpectOnlyTheExtendedRulesRescue(*file, ".MP3", Verdict::Decoded, kTypeJpeg | kTypeRaw,
                                     [](const std::string& path) { EXPECT_TRUE(Decodes(path)); });
  }
}

// A stream whose start was overwritten comes back from its first frame on a
// sector start; with clusters of eight sectors, from the first one that
// begins a cluster.
TEST(CarveMp3, AStreamWithoutItsStart) {
  const Bytes& mp3 = Untagged();
  if (mp3.empty()) GTEST_SKIP() << "ffmpeg cannot write MP3 here";
  Bytes image = ImageWith(SectorsFor(mp3.size()) + 24, {{8, mp3}});
  std::fill(image.begin() + 8 * 512, image.begin() + 18 * 512, 0x5A);
  const struct {
    int clusterItem;
    int64_t from;  // the first frame on a free sector start after the damage, at the phase
  } cases[] = {{0, 20}, {3, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clusterItem);
    ScanBench bench(image);
    bench.request.rules = RuleSet::Extended;
    bench.choices.clusterItem = c.clusterItem;
    const ScanSummary summary = bench.Run();
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].name, OutputName(c.from, ".MP3"));
    EXPECT_EQ(summary.files[0].verdict, Verdict::Decoded);
    const size_t from = size_t(c.from - 8) * 512;
    EXPECT_EQ(bench.output.Read(OutputName(c.from, ".MP3")),
              Bytes(mp3.begin() + long(from), mp3.end()));
    EXPECT_TRUE(Decodes(bench.output.Path() + OutputName(c.from, ".MP3")));
  }
}

}  // namespace
}  // namespace snapsalvage
