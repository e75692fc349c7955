/*
 * Tests for how rescued files are recorded and reported. The helpers build memory images in which
 * a photo is split across sectors. The carving tests then check that a disk output and a recording
 * output keep identical records of name, type, size, SHA-256 digest, shooting time and byte runs,
 * and that those runs, gathered back out of the image, give the exact bytes. Later tests build a
 * RescueReport, either from a scan summary or by hand, and check its DFXML (read back with
 * QXmlStreamReader), its CSV, the summary and refusal tables, and the writing of both report files
 * beside the rescued files.
 */
#include "operations/rescue_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QXmlStreamReader>

#include <cstring>
#include <map>

#include "carvers/images/jpeg.h"
#include "carvers/images/raf.h"
#include "carvers/images/raw_output.h"
#include "operations/rescue.h"
#include "scan/date_time.h"
#include "scan/keep_file.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"
#include "texts/version.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::FoundInMemory;
using testing::FoundOnSectors;
using testing::MakeJpeg;
using testing::TempFolder;

// Builds a zero-filled image of the given number of 512-byte sectors and copies each file in at
// its sector. Files are copied in list order, so a later file overwrites an earlier one where they
// overlap; the report-only test relies on this to lay a small JPEG over the filler sectors of a
// split photo.
std::vector<uint8_t> Image(int sectors,
                           std::initializer_list<std::pair<int64_t, std::vector<uint8_t>>> files) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors) * 512, 0);
  for (const auto& [sector, bytes] : files)
    std::memcpy(image.data() + sector * 512, bytes.data(), bytes.size());
  return image;
}

// Rounds up to whole 512-byte sectors, so 512 bytes gives 1 and 513 gives 2.
int Sectors(const std::vector<uint8_t>& bytes) {
  return int((bytes.size() + 511) / 512);
}

// The file's bytes taken from the image along its runs, which must follow
// one another in the file without a gap.
std::vector<uint8_t> Gather(const std::vector<uint8_t>& image, const std::vector<ByteRun>& runs) {
  std::vector<uint8_t> bytes;
  for (const ByteRun& run : runs) {
    // Each run must begin where the bytes gathered so far end, so a missing or overlapping piece
    // fails here rather than silently changing the digest.
    EXPECT_EQ(run.fileOffset, int64_t(bytes.size()));
    bytes.insert(bytes.end(), image.begin() + run.imageOffset,
                 image.begin() + run.imageOffset + run.length);
  }
  return bytes;
}

// Lowercase hex, the same form the records' sha256 fields are compared against.
std::string Sha256(const std::vector<uint8_t>& bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// A photo whose second sector lies two sectors on: the sector between holds
// the start of something an earlier file took.
std::vector<uint8_t> SplitAfterFirstSector(const std::vector<uint8_t>& photo, int gap) {
  std::vector<uint8_t> spliced(photo.begin(), photo.begin() + 512);
  // The gap sectors are filled with 0xAB. With gap 2 the buffer grows to 1536 bytes, so the
  // photo's second sector starts at byte 1536; placed at sector 4, it lands on sector 7.
  spliced.resize(size_t(512 * (1 + gap)), 0xAB);
  spliced.insert(spliced.end(), photo.begin() + 512, photo.end());
  return spliced;
}

// The sectors form three contiguous groups: 10–12, 20–21 and 30. With 512-byte sectors they start
// at image offsets 5120, 10240 and 15360. Runs are {fileOffset, imageOffset, length}.
TEST(ByteRunsOf, MergesAdjacentSectorsAndCutsAtTheLength) {
  const std::vector<int64_t> sectors = {10, 11, 12, 20, 21, 30};
  struct Case {
    const char* what;
    int64_t skip, length, sectorBytes;
    std::vector<ByteRun> runs;
  };
  // Worked cases. A length of 2000 fills the 1536 bytes of 10–12 and puts the other 464 bytes at
  // 10240. A skip of 700 starts at 5120+700=5820 and leaves 836 bytes before the gap, then 164
  // more. With 4K sectors, a skip of 4101 starts at 11*4096+5, and the 8187 contiguous bytes left
  // hold all 8000. A skip of 4000 passes all 3072 bytes and gives no run.
  const Case cases[] = {
      {"one piece", 0, 1000, 512, {{0, 5120, 1000}}},
      {"a gap makes a second run", 0, 2000, 512, {{0, 5120, 1536}, {1536, 10240, 464}}},
      {"the whole run", 0, 3072, 512, {{0, 5120, 1536}, {1536, 10240, 1024}, {2560, 15360, 512}}},
      {"a preview inside", 700, 1000, 512, {{0, 5820, 836}, {836, 10240, 164}}},
      {"a preview in the last sector", 2600, 100, 512, {{0, 15400, 100}}},
      {"the sectors end first",
       0,
       9999,
       512,
       {{0, 5120, 1536}, {1536, 10240, 1024}, {2560, 15360, 512}}},
      {"a skip past the sectors", 4000, 10, 512, {}},
      {"4K sectors", 4096 + 5, 8000, 4096, {{0, 11 * 4096 + 5, 8000}}},
      {"nothing to place", 0, 0, 512, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ByteRunsOf(ExtentsOf(sectors, c.sectorBytes, c.length, c.skip)), c.runs) << c.what;
  // No sectors, or a negative skip, places nothing.
  EXPECT_TRUE(ExtentsOf({}, 512, 100).empty());
  EXPECT_TRUE(ExtentsOf(sectors, 512, 100, -1).empty());
}

// Both outputs see the same carver calls: the claims, counts and records
// must agree; only the disk output leaves files.
TEST(RescueOutput, RecordingTakesWhatWritingTakesAndLeavesNoFile) {
  // The photo is split with a two-sector gap and placed at sector 4. Sectors 5 and 6 are marked
  // below as already taken, so the carver has to jump to sector 7 to find the rest.
  const auto photo = MakeJpeg(320, 240, "2011:02:03 04:05:06");
  const auto spliced = SplitAfterFirstSector(photo, 2);
  const auto image = Image(Sectors(spliced) + 8, {{4, spliced}});
  CarverBench disk(image);
  CarverBench recording(image);
  recording.context.output = MakeRecordingOutput();
  for (CarverBench* bench : {&disk, &recording}) {
    bench->bitmap.MarkSector(5);
    bench->bitmap.MarkSector(6);
    // A carved length equal to the unsplit photo shows that the carver skipped both marked sectors
    // instead of taking the filler.
    EXPECT_EQ(CarveJpeg(bench->context, 4 * 512).length, int64_t(photo.size()));
  }
  EXPECT_EQ(disk.output.Files(), std::vector<std::string>{"AAAAAAAE.JPG"});
  EXPECT_TRUE(recording.output.Files().empty());
  EXPECT_EQ(recording.context.savedFiles, disk.context.savedFiles);
  // Every sector's claim must match, so recording marks the same sectors that writing does.
  for (int64_t n = 0; n < int64_t(image.size() / 512); ++n)
    EXPECT_EQ(recording.bitmap.IsSectorMarked(n), disk.bitmap.IsSectorMarked(n)) << n;

  for (CarverBench* bench : {&disk, &recording}) {
    const auto& records = bench->context.output->Records();
    ASSERT_EQ(records.size(), 1u);
    const RescuedRecord& r = records[0];
    EXPECT_EQ(r.name, "AAAAAAAE.JPG");
    EXPECT_EQ(r.type, "JPG");
    EXPECT_EQ(r.size, int64_t(photo.size()));
    EXPECT_EQ(r.sha256, Sha256(photo));
    EXPECT_EQ(r.shootingTime, EncodeDateTime(2011, 2, 3, 4, 5, 6));
    ASSERT_EQ(r.runs.size(), 2u);
    // The first run is the photo's first sector at sector 4. The second run starts at sector 7,
    // past the two taken sectors.
    EXPECT_EQ(r.runs[0], (ByteRun{0, 4 * 512, 512}));
    EXPECT_EQ(r.runs[1].imageOffset, 7 * 512);
    EXPECT_EQ(Gather(image, r.runs), photo);
  }
}

TEST(RescueOutput, UnreadableSectorsFailARecordingAsTheyFailAWrite) {
  std::vector<uint8_t> image(8 * 512, 0x42);
  // Sector 6 cannot be read in this bench, so any write that touches it fails.
  CarverBench bench(image, {6});
  bench.context.output = MakeRecordingOutput();
  const std::string path = bench.output.Path() + "AAAAAAAC.BIN";
  // The first write reads sectors 2 and 3 and keeps 700 bytes, all 0x42. The second needs sector 6
  // and fails without adding a record.
  EXPECT_TRUE(WriteFoundFile(bench.context, FoundOnSectors(1024, {2, 3}, 700), Verdict::Structure));
  EXPECT_FALSE(
      WriteFoundFile(bench.context, FoundOnSectors(5 * 512, {5, 6}, 1024), Verdict::Structure));
  EXPECT_EQ(bench.context.savedFiles, 1);
  EXPECT_EQ(bench.context.failedWrites, 1);
  ASSERT_EQ(bench.context.output->Records().size(), 1u);
  const RescuedRecord& r = bench.context.output->Records()[0];
  EXPECT_EQ(r.sha256, Sha256(std::vector<uint8_t>(700, 0x42)));
  EXPECT_EQ(r.runs, (std::vector<ByteRun>{{0, 1024, 700}}));
  // Stamp finds the record by the file's path even though the recording output left no file at
  // that path.
  bench.context.output->Stamp(path, EncodeDate(2015, 6, 7));
  EXPECT_EQ(bench.context.output->Records()[0].shootingTime, EncodeDate(2015, 6, 7));
  EXPECT_TRUE(bench.output.Files().empty());
}

// A record stands for what the path holds now.
TEST(RescueOutput, RewritesReplaceAndFailuresDropTheRecord) {
  std::vector<uint8_t> image(8 * 512, 0x11);
  CarverBench bench(image, {7});
  const std::string path = bench.output.Path() + "AAAAAAAB.JPG";
  const std::vector<uint8_t> first(100, 1), second(200, 2);
  // Both writes start at byte 512 and so share one path. The second must replace the first record,
  // not add a second one.
  FoundFile found = FoundInMemory(512, first);
  found.shootingTime = EncodeDate(2010, 1, 1);
  ASSERT_TRUE(WriteFoundFile(bench.context, found, Verdict::Structure));
  EXPECT_EQ(bench.context.output->Records()[0].shootingTime, EncodeDate(2010, 1, 1));
  found = FoundInMemory(512, second);
  found.counted = false;
  ASSERT_TRUE(WriteFoundFile(bench.context, found, Verdict::Structure));
  ASSERT_EQ(bench.context.output->Records().size(), 1u);
  EXPECT_EQ(bench.context.output->Records()[0].size, 200);
  // The replacing FoundFile carries no shooting time, so the record loses the earlier one instead
  // of keeping it.
  EXPECT_EQ(bench.context.output->Records()[0].shootingTime, kNoTime);
  EXPECT_TRUE(bench.context.output->Records()[0].runs.empty());  // no sectors given

  // Sector 7 cannot be read, so this write to the same path fails. Afterwards no record for the
  // path remains and no file is left on disk.
  EXPECT_FALSE(
      WriteFoundFile(bench.context, FoundOnSectors(512, {6, 7}, 1024, ".JPG"), Verdict::Structure));
  EXPECT_TRUE(bench.context.output->Records().empty());
  EXPECT_TRUE(bench.output.Files().empty());
  // A folder that does not exist makes the write itself fail, which is the second failed write
  // counted below.
  bench.settings.outputFolder = "/nonexistent/folder/";
  EXPECT_FALSE(WriteFoundFile(bench.context, FoundInMemory(0, first), Verdict::Structure));
  EXPECT_TRUE(bench.context.output->Records().empty());
  EXPECT_EQ(bench.context.failedWrites, 2);
}

// A real camera file, split on the source: the preview's runs are the raw
// file's, narrowed to the preview's bytes, and both gather back to what was
// written.
// Digests computed on the hasher's thread are the ones the bytes have, for
// each file the path holds now, however the writes and reads interleave.
TEST(RescueOutput, DigestsFromTheBackgroundHasherMatchTheFiles) {
  std::vector<uint8_t> image(16 * 512);
  // Each byte depends on its position and its sector, so no two sectors hold the same contents and
  // a run taken from the wrong place would change the digest.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31 + i / 512);
  for (const bool recording : {false, true}) {
    CarverBench bench(image, {15});
    if (recording) bench.context.output = MakeRecordingOutput();
    bench.context.output->HashInBackground();
    const std::string folder = bench.output.Path();
    // The large file is 9 MiB.
    const std::vector<uint8_t> small(100, 1), replaced(300, 2), large(9u << 20, 3);
    ASSERT_TRUE(WriteFoundFile(bench.context, FoundInMemory(512, small), Verdict::Structure));
    // Slices beyond the hasher's limit.
    ASSERT_TRUE(
        WriteFoundFile(bench.context, FoundInMemory(1024, large, ".BMP"), Verdict::Structure));
    ASSERT_EQ(bench.context.output->Records().size(), 2u);
    // Sectors 3, 4 and 9 with length 1300: 1024 bytes from sectors 3–4, then 276 bytes from sector
    // 9. The expected bytes below are built the same way.
    ASSERT_TRUE(WriteFoundFile(bench.context, FoundOnSectors(1536, {3, 4, 9}, 1300, ".WAV"),
                               Verdict::Structure));
    // This rewrites the path of the first, small file, so its digest must be the one for the
    // replacing bytes.
    ASSERT_TRUE(WriteFoundFile(bench.context, FoundInMemory(512, replaced), Verdict::Structure));
    // This write touches unreadable sector 15, so it fails and its name is absent from the
    // expected map.
    EXPECT_FALSE(WriteFoundFile(bench.context, FoundOnSectors(2048, {14, 15}, 1024, ".AVI"),
                                Verdict::Structure));
    std::vector<uint8_t> run(image.begin() + 3 * 512, image.begin() + 5 * 512);
    run.insert(run.end(), image.begin() + 9 * 512, image.begin() + 9 * 512 + 276);
    const std::map<std::string, std::string> expected = {{"AAAAAAAB.JPG", Sha256(replaced)},
                                                         {"AAAAAAAC.BMP", Sha256(large)},
                                                         {"AAAAAAAD.WAV", Sha256(run)}};
    std::map<std::string, std::string> got;
    // TakeRecords yields every record once the digests are in, so each name maps to its final
    // digest.
    for (const RescuedRecord& record : bench.context.output->TakeRecords())
      got[record.name] = record.sha256;
    EXPECT_EQ(got, expected) << recording;
  }
}

TEST(RescueOutput, RawPreviewIsPlacedInsideTheRawFilesRuns) {
  const auto raf = testing::ReadWholeFile("/work/shared/samples/exiftool-FujiFilm.raf");
  // The test only runs where the sample camera file is present.
  if (raf.empty()) GTEST_SKIP() << "sample missing";
  const auto spliced = SplitAfterFirstSector(raf, 1);
  const auto image = Image(Sectors(spliced) + 4, {{0, spliced}});
  CarverBench bench(image);
  bench.settings.typeMask = kTypeRaw;
  // The RAF is split with a one-sector gap, and that gap sector is marked as taken so the carver
  // must skip it.
  bench.bitmap.MarkSector(1);
  CarveRaf(bench.context, 0);
  // The preview and the raw file share their base name and differ only in extension.
  ASSERT_EQ(bench.output.Files(), (std::vector<std::string>{"AAAAAAAA.JPG", "AAAAAAAA.RAF"}));
  const auto& records = bench.context.output->Records();
  ASSERT_EQ(records.size(), 2u);
  std::map<std::string, RescuedRecord> byName;
  for (const RescuedRecord& r : records) byName[r.name] = r;
  const RescuedRecord& preview = byName["AAAAAAAA.JPG"];
  const RescuedRecord& raw = byName["AAAAAAAA.RAF"];
  EXPECT_EQ(Gather(image, raw.runs), bench.output.Read("AAAAAAAA.RAF"));
  EXPECT_EQ(Gather(image, preview.runs), bench.output.Read("AAAAAAAA.JPG"));
  EXPECT_EQ(raw.runs.size(), 2u);
  EXPECT_EQ(raw.runs[0], (ByteRun{0, 0, 512}));
  // The preview starts at byte 148, in the raw file's first sector.
  EXPECT_EQ(preview.runs[0], (ByteRun{0, 148, 512 - 148}));
  // The preview's second run follows the raw file's jump past the taken sector 1.
  EXPECT_EQ(preview.runs[1].imageOffset, 2 * 512);
  EXPECT_EQ(preview.shootingTime, raw.shootingTime);
  EXPECT_GT(raw.shootingTime, 0);
}

// A JPEG that fits two sectors, to lie inside another photo's run.
std::vector<uint8_t> TwoSectorJpeg() {
  auto small = MakeJpeg(8, 8);
  // At most 1024 bytes, so it fits the two filler sectors of a photo split with gap 2.
  EXPECT_LE(small.size(), 1024u);
  return small;
}

// Runs a whole scan of the image in the constructor, with or without reportOnly, and keeps the
// bench and its summary for comparison.
struct Scan {
  Scan(const std::vector<uint8_t>& image, bool reportOnly) : bench(image) {
    bench.settings.reportOnly = reportOnly;
    summary = bench.Run();
  }
  testing::ScanBench bench;
  ScanSummary summary;
};

TEST(ReportOnly, ScansAsARescueWithoutWritingAndListsTheSameFiles) {
  const auto photo = MakeJpeg(320, 240, "2009:10:11 12:13:14");
  const auto inner = TwoSectorJpeg();
  // The photo is split across sectors 4 and 7 onward. The small JPEG overwrites filler sectors
  // 5–6, so the photo's run encloses a second file that the scan also finds.
  auto image = Image(Sectors(photo) + 20, {{4, SplitAfterFirstSector(photo, 2)}, {5, inner}});
  Scan real(image, false);
  Scan only(image, true);
  EXPECT_EQ(real.summary.savedFiles, 2);
  EXPECT_EQ(only.summary.savedFiles, 2);
  EXPECT_EQ(real.bench.output.Files(), (std::vector<std::string>{"AAAAAAAE.JPG", "AAAAAAAF.JPG"}));
  EXPECT_TRUE(only.bench.output.Files().empty());
  ASSERT_EQ(real.summary.files.size(), 2u);
  ASSERT_EQ(only.summary.files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const RescuedRecord &a = real.summary.files[i], &b = only.summary.files[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.shootingTime, b.shootingTime);
    EXPECT_EQ(a.runs, b.runs);
    // The runs gather back to bytes with the recorded digest, so the report-only scan hashes what
    // the source holds without writing anything.
    EXPECT_EQ(Sha256(Gather(image, a.runs)), a.sha256);
  }
  const RescueReport report =
      MakeRescueReport(real.summary, real.bench.device, real.bench.settings);
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(report.files[0].name, "AAAAAAAE.JPG");  // sorted by place, not by carving order
  EXPECT_EQ(report.files[0].runs.size(), 2u);
  // The report's start time must not come after its end time.
  EXPECT_LE(report.started, report.ended);
  EXPECT_EQ(report.program, "Quarvel Snapsalvage");
  EXPECT_EQ(report.version, SNAPSALVAGE_VERSION);
  EXPECT_EQ(report.source, "memory image");
  EXPECT_TRUE(MakeRescueReport(only.summary, only.bench.device, only.bench.settings).reportOnly);
}

RescueReport SampleReport() {
  RescueReport report;
  report.program = "Quarvel Snapsalvage";
  report.version = "1.53";
  // The source name carries &, <, ", > and a control byte so that the XML escaping is exercised.
  report.source = "/images/a&b <\"c\">\x01.img";
  report.fileSystem = "FAT32";
  report.bytesPerSector = 512;
  report.sectorsPerCluster = 8;
  report.clusterPhase = 3;
  report.firstSector = 0;
  report.lastSector = 999;
  report.outputFolder = "/out/";
  report.failedWrites = 1;
  // Fields in order: name, type, size, sha256, shooting time, runs, and truncated where given. The
  // MOV is marked truncated. The last file has a comma in its name, a size of zero and no runs.
  report.files = {
      {"AAAAAAAK.JPG",
       "JPG",
       1000,
       std::string(64, 'a'),
       EncodeDateTime(2010, 5, 6, 13, 24, 37),
       {{0, 5120, 512}, {512, 6144, 488}}},
      {"AAAAAABA.MOV", "MOV", 512, std::string(64, 'b'), kNoTime, {{0, 13312, 512}}, true},
      {"ODD,NAME.X", "X", 0, std::string(64, 'c'), kNoTime, {}},
  };
  return report;
}

// What a DFXML reader gets back from the report.
struct ParsedReport {
  std::string error;
  std::string program, version, image, mode, sectorSize;
  std::vector<std::map<std::string, std::string>> files;  // element -> text
  // One list of byte_run attribute maps for each fileobject, in step with files.
  std::vector<std::vector<std::map<std::string, std::string>>> runs;
};

// Walks the start elements only. Elements in the DFXML namespace count as core, and text from
// other namespaces is stored under an "own:" prefix. readElementText consumes a whole element, so
// byte_runs is excluded to let its byte_run children still be reached.
ParsedReport Parse(const std::string& xml) {
  ParsedReport parsed;
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  const QString dfxml = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
  std::string parent;
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    const std::string name = reader.name().toString().toStdString();
    const bool core = reader.namespaceUri() == dfxml;
    if (core && name == "fileobject") {
      parsed.files.emplace_back();
      parsed.runs.emplace_back();
    } else if (core && name == "byte_run") {
      std::map<std::string, std::string> run;
      for (const auto& a : reader.attributes())
        run[a.name().toString().toStdString()] = a.value().toString().toStdString();
      parsed.runs.back().push_back(run);
    } else if (name == "geometry") {
      parsed.sectorSize = reader.attributes().value("sector_size").toString().toStdString();
    } else if (name == "scan") {
      parsed.mode = reader.attributes().value("mode").toString().toStdString();
    } else if (name == "program" || name == "version" || name == "image_filename" ||
               (!parsed.files.empty() && name != "byte_runs")) {
      const std::string key = (core ? "" : "own:") + name;
      const std::string text = reader.readElementText().toStdString();
      if (name == "program")
        parsed.program = text;
      else if (name == "version")
        parsed.version = text;
      else if (name == "image_filename")
        parsed.image = text;
      else
        parsed.files.back()[key] = text;
    }
  }
  // A parse error is kept, so each test can assert that the XML is well formed before reading any
  // value.
  if (reader.hasError()) parsed.error = reader.errorString().toStdString();
  return parsed;
}

TEST(RescueReportXml, DfxmlWithOneFileObjectPerFile) {
  const RescueReport report = SampleReport();
  const std::string xml = RescueReportXml(report);
  const ParsedReport parsed = Parse(xml);
  ASSERT_EQ(parsed.error, "") << xml;
  EXPECT_EQ(parsed.program, "Quarvel Snapsalvage");
  EXPECT_EQ(parsed.version, "1.53");
  EXPECT_EQ(parsed.image,
            "/images/a&b <\"c\">\xEF\xBF\xBD.img");  // a control byte cannot be carried
  // A report that is not report-only is in rescue mode.
  EXPECT_EQ(parsed.mode, "rescue");
  EXPECT_EQ(parsed.sectorSize, "512");
  ASSERT_EQ(parsed.files.size(), 3u);
  EXPECT_EQ(parsed.files[0].at("filename"), "AAAAAAAK.JPG");
  EXPECT_EQ(parsed.files[0].at("filesize"), "1000");
  EXPECT_EQ(parsed.files[0].at("hashdigest"), std::string(64, 'a'));
  EXPECT_EQ(parsed.files[0].at("own:type"), "JPG");
  EXPECT_EQ(parsed.files[0].at("own:shooting_time"), "2010-05-06T13:24:37");
  EXPECT_EQ(parsed.files[1].count("own:shooting_time"), 0u);  // unknown: left out
  EXPECT_EQ(parsed.files[0].count("own:truncated"), 0u);
  EXPECT_EQ(parsed.files[1].at("own:truncated"), "1");  // cut short by the end of the source
  ASSERT_EQ(parsed.runs[0].size(), 2u);
  // Each byte_run gives its file offset twice, as offset and file_offset, next to img_offset and
  // len.
  EXPECT_EQ(
      parsed.runs[0][1],
      (std::map<std::string, std::string>{
          {"offset", "512"}, {"file_offset", "512"}, {"img_offset", "6144"}, {"len", "488"}}));
  EXPECT_TRUE(parsed.runs[2].empty());
  EXPECT_NE(xml.find("<hashdigest type=\"sha256\">"), std::string::npos);

  // Report-only with no files must still give well-formed XML with no fileobject at all.
  RescueReport only = report;
  only.reportOnly = true;
  only.files.clear();
  const ParsedReport empty = Parse(RescueReportXml(only));
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.mode, "report-only");
  EXPECT_TRUE(empty.files.empty());
}

// The first sector is the first run's image offset divided by 512: 5120 gives 10 and 13312 gives
// 26. With no runs the field is empty. Fragments is the run count, the time uses a space
// separator, and the name with a comma is quoted.
TEST(RescueReportCsv, SameFilesOneRowEach) {
  EXPECT_EQ(RescueReportCsv(SampleReport()),
            "name,type,first sector,size,sha256,shooting time,fragments,note\n"
            "AAAAAAAK.JPG,JPG,10,1000," +
                std::string(64, 'a') +
                ",2010-05-06 13:24:37,2,\n"
                "AAAAAABA.MOV,MOV,26,512," +
                std::string(64, 'b') +
                ",,1,truncated\n"
                "\"ODD,NAME.X\",X,,0," +
                std::string(64, 'c') + ",,0,\n");
}

// Under the extended rules both reports name the rule set and give every
// file its verdict; under the classic rules neither says a word of them.
TEST(RescueReport, ExtendedRulesGiveEveryFileItsVerdict) {
  RescueReport report = SampleReport();
  report.files[0].verdict = Verdict::Decoded;
  // Two HEIF refusals for the same reason must be reported as one entry with count 2.
  report.refusals.Add("HEIF", Refusal::DecoderFailed);
  report.refusals.Add("HEIF", Refusal::DecoderFailed);
  report.refusals.Add("JPEG", Refusal::Thumbnail);
  const std::string classicXml = RescueReportXml(report);
  EXPECT_EQ(classicXml.find("verdict"), std::string::npos);
  EXPECT_EQ(classicXml.find("rules="), std::string::npos);
  EXPECT_EQ(classicXml.find("refus"), std::string::npos);
  report.rules = RuleSet::Extended;
  const std::string xml = RescueReportXml(report);
  EXPECT_NE(xml.find("rules=\"extended\""), std::string::npos);
  // The starts given up are counted, a decoder's crash among them.
  EXPECT_NE(xml.find("<snapsalvage:refused format=\"HEIF\" reason=\"decoder_failed\" "
                     "count=\"2\"/>"),
            std::string::npos);
  EXPECT_NE(xml.find("<snapsalvage:refused format=\"JPEG\" reason=\"thumbnail\" count=\"1\"/>"),
            std::string::npos);
  // The refusals come before the first file object.
  EXPECT_LT(xml.find("<snapsalvage:refusals>"), xml.find("<fileobject>"));
  const size_t first = xml.find("<snapsalvage:verdict>decoded</snapsalvage:verdict>");
  const size_t second = xml.find("<snapsalvage:verdict>structure</snapsalvage:verdict>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, xml.find("AAAAAABA.MOV"));  // inside the first file's object
  // Under the extended rules the CSV gains a verdict column. Files whose verdict was not set show
  // structure.
  EXPECT_EQ(RescueReportCsv(report),
            "name,type,first sector,size,sha256,shooting time,fragments,note,verdict\n"
            "AAAAAAAK.JPG,JPG,10,1000," +
                std::string(64, 'a') +
                ",2010-05-06 13:24:37,2,,decoded\n"
                "AAAAAABA.MOV,MOV,26,512," +
                std::string(64, 'b') +
                ",,1,truncated,structure\n"
                "\"ODD,NAME.X\",X,,0," +
                std::string(64, 'c') + ",,0,,structure\n");
}

// A file its decoder found damaged says so under either rules: in the XML,
// in the CSV's note (beside truncated when it is both), and in the count of
// damaged files; the extended rules' verdict tells damaged from partial.
TEST(RescueReport, DamagedFilesAreMarkedUnderEitherRules) {
  RescueReport report = SampleReport();
  report.files[0].verdict = Verdict::Damaged;
  report.files[1].verdict = Verdict::Partial;
  // Both the damaged file and the partial one are counted, which gives the 2 expected below.
  report.damagedFiles = 2;
  for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
    report.rules = rules;
    const std::string xml = RescueReportXml(report);
    const ParsedReport parsed = Parse(xml);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.files[0].at("own:damaged"), "1");
    EXPECT_EQ(parsed.files[1].at("own:damaged"), "1");
    EXPECT_EQ(parsed.files[2].count("own:damaged"), 0u);
    EXPECT_NE(xml.find("<snapsalvage:damaged_files>2</snapsalvage:damaged_files>"),
              std::string::npos);
    const std::string csv = RescueReportCsv(report);
    // Only the extended rules add a verdict column to the CSV, so under the classic rules the note
    // must end the row.
    const std::string verdicts[] = {rules == RuleSet::Extended ? ",damaged" : "",
                                    rules == RuleSet::Extended ? ",partial" : ""};
    EXPECT_NE(csv.find(",2,damaged" + verdicts[0] + "\n"), std::string::npos) << csv;
    // The truncated MOV that is also partial gets both words in its note.
    EXPECT_NE(csv.find(",1,truncated damaged" + verdicts[1] + "\n"), std::string::npos) << csv;
  }
}

TEST(ReportSummaryTable, FilesAndBytesPerType) {
  RescueReport report = SampleReport();
  report.files.push_back({"AAAAAABB.JPG", "JPG", 24, "", kNoTime, {}});
  // The added 24-byte JPG makes the JPG row 2 files and 1000+24=1024 bytes. The total is 4 files
  // and 1024+512+0=1536 bytes.
  EXPECT_EQ(ReportSummaryTable(report),
            "Files written:\n"
            "  type        files          bytes\n"
            "  JPG             2           1024\n"
            "  MOV             1            512\n"
            "  X               1              0\n"
            "  total           4           1536\n");
  report.reportOnly = true;
  report.files.clear();
  // Report-only changes the heading. With no files, only the total row remains.
  EXPECT_EQ(ReportSummaryTable(report),
            "Files that would be written (report only):\n"
            "  type        files          bytes\n"
            "  total           0              0\n");
}

// Formats in name order, each with its reasons in a fixed order, counts of
// zero left out; nothing at all when nothing was refused.
TEST(RefusalTable, StartsGivenUpPerFormatAndReason) {
  RefusalCounts refusals;
  EXPECT_EQ(RefusalTable(refusals), "");
  // A refusal of kind None adds nothing, so the table stays empty.
  refusals.Add("PNG", Refusal::None);
  EXPECT_EQ(RefusalTable(refusals), "");
  for (int i = 0; i < 380; ++i) refusals.Add("JPEG", Refusal::Thumbnail);
  for (int i = 0; i < 2; ++i) refusals.Add("JPEG", Refusal::TooLarge);
  for (int i = 0; i < 30; ++i) refusals.Add("JPEG", Refusal::ValidationFailed);
  refusals.Add("7z", Refusal::FirstSectorTaken);
  // JPEG's 412 is 380+2+30. 7z comes before JPEG in name order.
  EXPECT_EQ(
      RefusalTable(refusals),
      "Starts given up:\n"
      "  7z: 1 refused (1 first sector already taken)\n"
      "  JPEG: 412 refused (380 thumbnails released, 30 undecodable, 2 over the size limit)\n");
}

TEST(WriteRescueReport, BothFilesInTheOutputFolder) {
  TempFolder folder;
  RescueReport report = SampleReport();
  report.outputFolder = folder.Path();
  std::string failed, reason;
  // Both report files are written into the output folder with the same text as the generators
  // return.
  ASSERT_TRUE(WriteRescueReport(report, failed, reason));
  EXPECT_EQ(folder.Files(), (std::vector<std::string>{kReportCsvName, kReportXmlName}));
  const auto xml = folder.Read(kReportXmlName);
  EXPECT_EQ(std::string(xml.begin(), xml.end()), RescueReportXml(report));
  const auto csv = folder.Read(kReportCsvName);
  EXPECT_EQ(std::string(csv.begin(), csv.end()), RescueReportCsv(report));

  report.outputFolder = folder.Path() + "missing/";
  EXPECT_FALSE(WriteRescueReport(report, failed, reason));
  // When the folder is missing the call fails, and failed holds the path of the XML report.
  EXPECT_EQ(failed, folder.Path() + "missing/" + kReportXmlName);
}

// An image file may sit in the output folder under the report's name: it is
// the source, and stays as it is.
TEST(WriteRescueReport, NeverReplacesTheSource) {
  TempFolder folder;
  // The source image sits at the path where the CSV report would go.
  const std::string imagePath = folder.Path() + kReportCsvName;
  testing::WriteWholeFile(imagePath, std::vector<uint8_t>(4096, 0x77));
  SourceDevice device;
  ASSERT_EQ(OpenSourcePath(device, imagePath, false, imagePath).failureSlot, UiSlot::None);
  ScanSettings settings;
  settings.outputFolder = folder.Path();
  const RescueReport report = MakeRescueReport(ScanSummary{}, device, settings);
  std::string failed, reason;
  EXPECT_FALSE(WriteRescueReport(report, failed, reason));
  // The refusal names the source path, and the bytes of the source stay as they were.
  EXPECT_EQ(failed, imagePath);
  EXPECT_EQ(testing::ReadWholeFile(imagePath), std::vector<uint8_t>(4096, 0x77));
}

TEST(ShootingTimeText, KnownTimesOnly) {
  EXPECT_EQ(ShootingTimeText(EncodeDateTime(1999, 12, 31, 23, 59, 58)), "1999-12-31T23:59:58");
  EXPECT_EQ(ShootingTimeText(EncodeDateTime(2001, 2, 3, 4, 5, 6), ' '), "2001-02-03 04:05:06");
  EXPECT_EQ(ShootingTimeText(kNoTime), "");
  // kNoTime and 0.0 both give empty text.
  EXPECT_EQ(ShootingTimeText(0.0), "");
  EXPECT_EQ(ShootingTimeText(1e9), "");  // beyond year 9999
}

}  // namespace
}  // namespace snapsalvage
