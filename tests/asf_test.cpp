#include "carvers/containers/asf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

using Bytes = std::vector<uint8_t>;
using Carver = CarveFunction;

constexpr uint8_t kSimpleIndexGuid[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                          0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};

uint64_t Le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void PutLe64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

const std::string kVideoArgs =
    "-f lavfi -i testsrc=duration=2:size=160x120:rate=10 -f lavfi -i sine=duration=2 "
    "-c:v wmv2 -c:a wmav2 -f asf";
const std::string kAudioArgs = "-f lavfi -i sine=duration=1 -c:a wmav2 -f asf";

#define REQUIRE_FIXTURE(bytes) \
  if ((bytes).empty()) GTEST_SKIP() << "ffmpeg is not available"

// The same file with the File Properties Object moved to the header's end,
// so that it is no longer the first header object: a type-20 file.
Bytes WithFilePropertiesLast(const Bytes& file) {
  const size_t header = static_cast<size_t>(Le64(file.data() + 16));
  const size_t size = static_cast<size_t>(Le64(file.data() + 46));
  Bytes out(file.begin(), file.begin() + 30);
  out.insert(out.end(), file.begin() + 30 + size, file.begin() + header);
  out.insert(out.end(), file.begin() + 30, file.begin() + 30 + size);
  out.insert(out.end(), file.begin() + header, file.end());
  return out;
}

// Header Object and Data Object: the length of both.
size_t HeaderAndDataLength(const Bytes& file) {
  const uint64_t header = Le64(file.data() + 16);
  return static_cast<size_t>(header + Le64(file.data() + header + 16));
}

Bytes Object(const uint8_t (&guid)[16], uint64_t size, size_t bodyBytes, uint8_t fill = 0x5A) {
  Bytes out(guid, guid + 16);
  out.resize(24 + bodyBytes, fill);
  PutLe64(out.data() + 16, size);
  return out;
}

Bytes DataGuid() {
  Bytes guid(kAsfHeaderObject, kAsfHeaderObject + 16);
  guid[0] = 0x36;
  return guid;
}

Bytes DataObject(uint64_t size) {
  Bytes out = DataGuid();
  out.resize(static_cast<size_t>(size), 0x82);
  PutLe64(out.data() + 16, size);
  return out;
}

// A minimal type-20 file: a Header Object of `headerSize` bytes (no File
// Properties Object first) and whatever follows.
Bytes HeaderObject(uint64_t headerSize) {
  Bytes out = Object(kAsfHeaderObject, headerSize, static_cast<size_t>(headerSize - 24), 0x11);
  out[24] = 1;
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct RealCase {
  const char* what;
  const std::string* arguments;
  bool reorder;
  FileTypeCode code;
  Carver carve;
  const char* extension;
};

// Real files, their sectors interrupted by two that an earlier file holds:
// the rescued file is the original (type 13) or its header and data (type
// 20, whose walk stops at the Data Object's end), and the run is exactly its
// sectors.
TEST(AsfCarver, RescuesRealFilesAroundTakenSectors) {
  const RealCase cases[] = {
      {"video, file size", &kVideoArgs, false, AsfFileProps, CarveAsfByFileSize, ".WMV"},
      {"audio, file size", &kAudioArgs, false, AsfFileProps, CarveAsfByFileSize, ".WMA"},
      {"video, objects", &kVideoArgs, true, AsfOther, CarveAsfObjects, ".WMV"},
      {"audio, objects", &kAudioArgs, true, AsfOther, CarveAsfObjects, ".WMA"},
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& made = FfmpegFile(*c.arguments, ".asf");
    REQUIRE_FIXTURE(made);
    const Bytes file = c.reorder ? WithFilePropertiesLast(made) : made;
    const Bytes expected(file.begin(),
                         file.begin() + (c.reorder ? HeaderAndDataLength(file) : file.size()));
    const std::set<int64_t> taken = {6, 20};
    CarverBench bench(ImageWithHoles(SectorsFor(file.size()) + 20, 3, file, taken, 0xE7));
    ASSERT_EQ(ClassifySector(file.data()), c.code);
    for (const int64_t n : taken) bench.bitmap.MarkSector(n);

    c.carve(bench.context, 3 * 512);

    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(3, c.extension)});
    EXPECT_TRUE(bench.output.Read(OutputName(3, c.extension)) == expected);
    std::vector<int64_t> marked = SectorSpan(3, SectorsFor(expected.size()), taken);
    marked.insert(marked.end(), taken.begin(), taken.end());
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(MarkedSectors(bench), marked);
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// The stated length is laid out without reading a sector of it; the
// objects walk reads the header and the Data Object's last sector only.
TEST(AsfCarver, ReadsNoneOfTheDataObject) {
  const int64_t dataSectors = 4096;  // 2 MiB, 32 read-ahead windows
  Bytes byFileSize = HeaderObject(512);
  std::memcpy(byFileSize.data() + 30, kAsfFileProperties, 16);
  PutLe64(byFileSize.data() + 70, 512 + dataSectors * 512);
  const Bytes byObjects = Join({HeaderObject(512), DataObject(dataSectors * 512)});
  for (const auto& [carve, head] :
       {std::pair<Carver, Bytes>{CarveAsfByFileSize, byFileSize}, {CarveAsfObjects, byObjects}}) {
    CarverBench bench(ImageWith(dataSectors + 10, {{2, head}}, 0xE7));
    bench.settings.outputFolder = "/nonexistent-folder/";  // so that no copy reads the file back
    const int readsBefore = bench.source->reads;           // opening the source reads too
    carve(bench.context, 2 * 512);
    EXPECT_LE(bench.source->reads - readsBefore, 2);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 1 + dataSectors));
  }
}

struct SizeCase {
  const char* what;
  uint64_t fileSize;
  int64_t imageSectors;
  size_t expectedLength;  // 0: no file, nothing kept
};

TEST(AsfCarver, FileSizeEdges) {
  const SizeCase cases[] = {
      {"zero states no length", 0, 20, 0},
      {"top bit set", 0x8000000000000001ull, 20, 0},
      {"below a sector: the first sector cut", 100, 20, 100},
      {"exactly three sectors", 1536, 20, 1536},
      {"beyond the range: cut at its end", 1000000, 20, (20 - 4) * 512},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes head = HeaderObject(512);
    std::memcpy(head.data() + 30, kAsfFileProperties, 16);
    PutLe64(head.data() + 70, c.fileSize);
    const Bytes image = ImageWith(c.imageSectors, {{4, head}}, 0xE7);
    CarverBench bench(image);

    CarveAsfByFileSize(bench.context, 4 * 512);

    if (c.expectedLength == 0) {
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    const Bytes expected(image.begin() + 4 * 512, image.begin() + 4 * 512 + c.expectedLength);
    EXPECT_TRUE(bench.output.Read(OutputName(4, ".ASF")) == expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(c.expectedLength)));
  }
}

TEST(AsfCarver, RefusesWithoutItsSignature) {
  Bytes noFileProperties = HeaderObject(512);
  PutLe64(noFileProperties.data() + 70, 2048);
  CarverBench first(ImageWith(20, {{4, noFileProperties}}, 0xE7));
  CarveAsfByFileSize(first.context, 4 * 512);
  EXPECT_TRUE(MarkedSectors(first).empty());

  Bytes noHeader = Join({HeaderObject(512), DataObject(1024)});
  noHeader[15] ^= 1;
  CarverBench second(ImageWith(20, {{4, noHeader}}, 0xE7));
  CarveAsfObjects(second.context, 4 * 512);
  EXPECT_TRUE(MarkedSectors(second).empty());

  for (const auto* c : {&first, &second}) EXPECT_TRUE(c->output.Files().empty());
}

// The walk ends after the Data Object, whatever follows; every object before
// it must belong to one of the two families, all 15 compared bytes of it.
TEST(AsfCarver, ObjectWalk) {
  Bytes outsider = Object(kSimpleIndexGuid, 40, 16);
  Bytes almostEcd = Object(kAsfExtendedContentDescription, 40, 16);
  almostEcd[15] ^= 0x01;  // equal in its first 11 bytes and more
  Bytes almostHeader = Object(kAsfHeaderObject, 40, 16);
  almostHeader[11] ^= 0x80;
  Bytes ecdFamily = Object(kAsfExtendedContentDescription, 600, 576);
  ecdFamily[0] = 0x99;
  Bytes headerFamily = Object(kAsfHeaderObject, 40, 16);
  headerFamily[0] = 0x31;
  const Bytes index = Object(kSimpleIndexGuid, 56, 32);
  struct Case {
    const char* what;
    Bytes file;
    size_t expectedLength;  // 0: rejected
  } cases[] = {
      {"header, data, simple index", Join({HeaderObject(700), DataObject(3000), index}), 3700},
      {"family objects before the data",
       Join({HeaderObject(100), ecdFamily, headerFamily, DataObject(80), index}), 820},
      {"second object outside both families", Join({HeaderObject(100), outsider, DataObject(80)}),
       0},
      {"ECD GUID differing in its last byte", Join({HeaderObject(100), almostEcd, DataObject(80)}),
       0},
      {"header GUID differing in byte 11", Join({HeaderObject(100), almostHeader, DataObject(80)}),
       0},
      {"zeros where the Data Object should be", Join({HeaderObject(100), headerFamily}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CarverBench bench(ImageWith(30, {{4, c.file}}, 0x00));
    CarveAsfObjects(bench.context, 4 * 512);
    if (c.expectedLength == 0) {
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    const Bytes expected(c.file.begin(), c.file.begin() + c.expectedLength);
    EXPECT_TRUE(bench.output.Read(OutputName(4, ".ASF")) == expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(c.expectedLength)));
  }
}

// Sizes that would make the walk stand still, go back or leave the source
// end it at once, whether the object is the header or a later one.
TEST(AsfCarver, ObjectSizesThatCannotBeWalkedReject) {
  for (const uint64_t size :
       {0ull, 23ull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFE8ull, 1ull << 40}) {
    SCOPED_TRACE(size);
    Bytes header = Join({HeaderObject(100), DataObject(100)});
    PutLe64(header.data() + 16, size);
    Bytes data = Join({HeaderObject(100), DataObject(100)});
    PutLe64(data.data() + 116, size);
    for (const Bytes& file : {header, data}) {
      CarverBench bench(ImageWith(40, {{4, file}}, 0x00));
      CarveAsfObjects(bench.context, 4 * 512);
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(MarkedSectors(bench).empty());
    }
  }
}

// A Data Object header that straddles a sector boundary puts more than a
// sector of the object in the window before its tail is skipped; the walk
// must still land on the next object's start.
TEST(AsfCarver, ObjectHeaderAcrossASectorBoundary) {
  Bytes ecdFamily = Object(kAsfExtendedContentDescription, 1539, 1515);
  ecdFamily[0] = 0x98;
  const Bytes file =
      Join({HeaderObject(500), ecdFamily, DataObject(2000), Object(kSimpleIndexGuid, 56, 32)});
  CarverBench bench(ImageWith(30, {{4, file}}, 0x00));
  CarveAsfObjects(bench.context, 4 * 512);
  const Bytes expected(file.begin(), file.begin() + 500 + 1539 + 2000);
  EXPECT_TRUE(bench.output.Read(OutputName(4, ".ASF")) == expected);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(expected.size())));
}

// The Data Object's interior is skipped without being read, and sectors an
// earlier file holds inside it are stepped over.
TEST(AsfCarver, ObjectWalkStepsOverTakenSectors) {
  const Bytes file = Join({HeaderObject(600), DataObject(40000)});
  const std::set<int64_t> taken = {9, 40, 41};
  CarverBench bench(ImageWithHoles(120, 4, file, taken, 0xE7));
  for (const int64_t n : taken) bench.bitmap.MarkSector(n);
  CarveAsfObjects(bench.context, 4 * 512);
  EXPECT_TRUE(bench.output.Read(OutputName(4, ".ASF")) == file);
  std::vector<int64_t> marked = SectorSpan(4, SectorsFor(file.size()), taken);
  marked.insert(marked.end(), taken.begin(), taken.end());
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(MarkedSectors(bench), marked);
}

// Read failures: the first sector rejects both carvers; inside the header
// or at the Data Object's end they reject the walk; the file-size carver
// does not read the sectors it lays out.
TEST(AsfCarver, UnreadableSectors) {
  Bytes sized = HeaderObject(512);
  std::memcpy(sized.data() + 30, kAsfFileProperties, 16);
  PutLe64(sized.data() + 70, 512 * 8);
  const Bytes walked = Join({HeaderObject(1200), DataObject(20 * 512)});
  struct Case {
    const char* what;
    Carver carve;
    const Bytes* file;
    int64_t badSector;
    bool rescued;
  } cases[] = {
      {"file size, first sector", CarveAsfByFileSize, &sized, 4, false},
      {"objects, first sector", CarveAsfObjects, &walked, 4, false},
      {"objects, header tail", CarveAsfObjects, &walked, 6, false},
      {"objects, last data sector", CarveAsfObjects, &walked, 4 + 22, false},
      {"objects, skipped data sector", CarveAsfObjects, &walked, 4 + 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CarverBench bench(ImageWith(60, {{4, *c.file}}, 0xE7), {c.badSector});
    bench.settings.outputFolder = "/nonexistent-folder/";
    c.carve(bench.context, 4 * 512);
    EXPECT_EQ(!MarkedSectors(bench).empty(), c.rescued);
  }
}

// Streamed files under the extended rules: written to a pipe, ffmpeg's ASF
// muxer cannot go back to state the File Size (0), the Data Object's size
// (its header's 50 bytes) or its packet count (0); only the packets, the
// index after them and an end-of-stream chunk tell where the file ends.

const Bytes& Piped(const std::string& arguments) {
  return MadeByScript("ffmpeg -nostdin -v error " + arguments + " pipe:1 > out");
}
const Bytes& PipedWmv() {
  return Piped(kVideoArgs);
}
const Bytes& PipedWma() {
  return Piped(kAudioArgs);
}

constexpr uint8_t kPaddingGuid[16] = {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45,
                                      0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8};

// Where a streamed file's packets end: at its Simple Index Object.
size_t PacketsEnd(const Bytes& file) {
  const auto at = std::search(file.begin() + static_cast<std::ptrdiff_t>(Le64(file.data() + 16)),
                              file.end(), std::begin(kSimpleIndexGuid), std::end(kSimpleIndexGuid));
  return static_cast<size_t>(at - file.begin());
}

// The same file with a Padding Object of `bytes` at its header's end.
Bytes WithPaddedHeader(const Bytes& file, uint64_t bytes) {
  const uint64_t header = Le64(file.data() + 16);
  Bytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header));
  const Bytes padding = Object(kPaddingGuid, bytes, static_cast<size_t>(bytes - 24), 0x00);
  out.insert(out.end(), padding.begin(), padding.end());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(header), file.end());
  PutLe64(out.data() + 16, header + bytes);
  ++out[24];  // one object more
  return out;
}

TEST(AsfExtended, RescuesStreamedFilesAroundTakenSectors) {
  REQUIRE_FIXTURE(PipedWmv());
  REQUIRE_FIXTURE(PipedWma());
  ASSERT_EQ(Le64(PipedWmv().data() + 70), 0u);  // no File Size
  const struct {
    const char* what;
    Bytes file;
    const char* extension;
  } cases[] = {
      {"video", PipedWmv(), ".WMV"},
      {"audio", PipedWma(), ".WMA"},
      // Passed over, not read whole: named by what its first sector shows.
      {"a header of 80 sectors", WithPaddedHeader(PipedWmv(), 80 * 512), ".WMV"},
      {"with its File Size", FfmpegFile(kVideoArgs, ".asf"), ".WMV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<int64_t> taken = {6, 30};
    ExtendedBench bench(ImageWithHoles(SectorsFor(c.file.size()) + 20, 3, c.file, taken, 0xE7));
    for (const int64_t n : taken) bench.bitmap.MarkSector(n);
    const CarveResult result = CarveAsfByFileSize(bench.context, 3 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_TRUE(bench.output.Read(OutputName(3, c.extension)) == c.file);
    std::vector<int64_t> marked = SectorSpan(3, SectorsFor(c.file.size()), taken);
    marked.insert(marked.end(), taken.begin(), taken.end());
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(MarkedSectors(bench), marked);
  }
}

TEST(AsfExtended, OnlyTheExtendedRulesRescueAStreamedFile) {
  REQUIRE_FIXTURE(PipedWmv());
  ExpectOnlyTheExtendedRulesRescue(
      PipedWmv(), ".WMV", Verdict::Decoded, kTypeJpeg | kTypeRaw, [](const std::string& path) {
        EXPECT_EQ(
            std::system(("ffprobe -v error -count_packets '" + path + "' >/dev/null").c_str()), 0);
      });
}

// Where the Data Object ends: by its size or its packet count when a writer
// stated them, else packet by packet; what follows it, and what cuts it.
TEST(AsfExtended, WhereAStreamedFileEnds) {
  const Bytes& wmv = PipedWmv();
  REQUIRE_FIXTURE(wmv);
  const uint64_t header = Le64(wmv.data() + 16);
  const size_t packetsEnd = PacketsEnd(wmv);
  ASSERT_LT(packetsEnd, wmv.size());
  const uint64_t dataSize = packetsEnd - header;
  const uint64_t packets = (dataSize - 50) / 3200;
  ASSERT_EQ(50 + packets * 3200, dataSize);
  Bytes bySize = wmv;
  PutLe64(bySize.data() + header + 16, dataSize);
  Bytes byCount = wmv;
  PutLe64(byCount.data() + header + 40, packets);
  // A stated size that is no whole number of packets is not taken: the
  // packets are walked instead.
  Bytes oddSize = wmv;
  PutLe64(oddSize.data() + header + 16, dataSize + 7);
  Bytes mixedSizes = wmv;
  mixedSizes[126] ^= 1;  // the largest packet size no longer the smallest
  const Bytes noIndex(wmv.begin(), wmv.begin() + static_cast<std::ptrdiff_t>(packetsEnd));
  struct Case {
    const char* what;
    const Bytes& file;
    int64_t rangeLast;
    int64_t length;  // 0: refused
    bool cutShort;
  } cases[] = {
      {"Data Object by its size", bySize, 300, int64_t(wmv.size()), false},
      {"by its packet count", byCount, 300, int64_t(wmv.size()), false},
      {"size not of whole packets", oddSize, 300, int64_t(wmv.size()), false},
      {"packets of more than one size", mixedSizes, 300, 0, false},
      // The letters after it are no packet.
      {"no index after the packets", noIndex, 300, int64_t(packetsEnd), false},
      // The range ends inside the tenth packet: the nine before are kept.
      {"range ends inside a packet", wmv, 2 + int64_t((header + 50 + 9 * 3200 + 1000) / 512),
       int64_t(header + 50 + 9 * 3200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtendedBench bench(ImageWith(SectorsFor(c.file.size()) + 20, {{2, c.file}}, 0xE7));
    bench.context.rangeLastSector = c.rangeLast;
    const CarveResult result = CarveAsfByFileSize(bench.context, 2 * 512);
    if (c.length == 0) {
      EXPECT_FALSE(result.Kept());
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.length)));
    EXPECT_TRUE(bench.output.Read(OutputName(2, ".WMV")) ==
                Bytes(c.file.begin(), c.file.begin() + c.length));
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_EQ(bench.context.output->Records()[0].truncated, c.cutShort);
  }
}

// Garbage after a header that starts right: no Data Object, a header
// longer than the range, a first packet that is none.
TEST(AsfExtended, RefusesWhatIsNoStream) {
  const Bytes& wmv = PipedWmv();
  REQUIRE_FIXTURE(wmv);
  const uint64_t header = Le64(wmv.data() + 16);
  Bytes noData = wmv;
  noData[header] ^= 0x40;
  Bytes hugeHeader = wmv;
  PutLe64(hugeHeader.data() + 16, 1ull << 40);
  Bytes noPacket = wmv;
  std::fill(noPacket.begin() + static_cast<std::ptrdiff_t>(header + 50), noPacket.end(), 0);
  for (const Bytes* file : {&noData, &hugeHeader, &noPacket}) {
    ExtendedBench bench(ImageWith(SectorsFor(file->size()) + 20, {{2, *file}}, 0x00));
    EXPECT_FALSE(CarveAsfByFileSize(bench.context, 2 * 512).Kept());
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

}  // namespace
}  // namespace snapsalvage
