// SQLite 3 databases under the extended rules: the length the header states,
// the first page read as the schema table's root, the classic rules' silence.
#include "carvers/containers/sqlite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// A database made by the sqlite3 shell from `sql`; empty when it is missing.
const std::vector<uint8_t>& Database(const std::string& sql) {
  return MadeByScript("sqlite3 out <<'EOF'\n" + sql + "\nEOF");
}

const char* const kPhotos =
    "create table photos(id integer primary key, name text, taken text);"
    "create index by_name on photos(name);"
    "create view recent as select * from photos where taken > '2020';"
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 4000)"
    " insert into photos select i, 'IMG_' || i || '.JPG', datetime(1500000000 + i * 3600,"
    " 'unixepoch') from n;";

const std::vector<uint8_t>& Photos() {
  return Database(kPhotos);
}

// Enough tables that the schema no longer fits page 1, which becomes an
// interior page of its b-tree.
std::string ManyTables() {
  std::string sql;
  for (int i = 0; i < 300; ++i)
    sql += "create table album_with_a_long_name_" + std::to_string(i) +
           "(photo_reference_column integer, caption_column text);";
  return sql;
}

bool IntegrityOk(const std::string& path) {
  return std::system(
             ("test \"$(sqlite3 '" + path + "' 'pragma integrity_check')\" = ok").c_str()) == 0;
}

// Real databases laid over free sectors with taken ones between: each comes
// back whole, reading little more than its first page, decoded, and passes
// SQLite's own integrity check.
TEST(CarveSqlite, RescuesRealDatabases) {
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"tables, an index and a view", kPhotos},
      {"pages of 512 bytes", std::string("pragma page_size = 512;") + kPhotos},
      {"pages of 64 KiB", std::string("pragma page_size = 65536;") + kPhotos},
      {"written through a WAL", std::string("pragma journal_mode = wal;") + kPhotos},
      {"schema over many pages", ManyTables()},
      {"no table at all", "pragma user_version = 7;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& file = Database(c.sql);
    if (file.empty()) GTEST_SKIP() << "sqlite3 is missing";
    const int64_t at = 3;
    // A database of one page ends before the last of them.
    const std::set<int64_t> holes = {5, 6, 300};
    int64_t sectors = SectorsFor(file.size());
    for (const int64_t hole : holes) sectors += hole < at + sectors;
    const std::vector<uint8_t> image = ImageWithHoles(at + sectors + 20, at, file, holes, 0x5A);
    EXPECT_EQ(ClassifySector(image.data() + at * kS), kNoType);
    EXPECT_EQ(ClassifySector(image.data() + at * kS, RuleSet::Extended), Sqlite3);
    {
      // No file can be written here: the reads counted are the carver's.
      ExtendedBench bench(image);
      for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
      bench.settings.outputFolder = bench.output.Path() + "missing/";
      bench.source->reads = 0;
      EXPECT_TRUE(CarveSqlite(bench.context, at * kS).Kept());
      EXPECT_LE(bench.source->reads, 2);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, sectors));
    }
    ExtendedBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    const CarveResult result = CarveSqlite(bench.context, at * kS);
    EXPECT_EQ(result.length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    ASSERT_NE(OnlyRecord(bench), nullptr);
    EXPECT_EQ(OnlyRecord(bench)->verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(at, ".SQLITE")), file);
    EXPECT_TRUE(IntegrityOk(bench.output.Path() + OutputName(at, ".SQLITE")));
  }
}

void PutBe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// A real database with its header or first page changed: what is refused
// and why, and what is kept with the verdict structure only.
TEST(CarveSqlite, DamagedHeadersAndFirstPages) {
  const std::vector<uint8_t>& photos = Photos();
  if (photos.empty()) GTEST_SKIP() << "sqlite3 is missing";
  const int64_t pageSize = photos[16] << 8 | photos[17];
  const auto changed = [&](size_t at, uint64_t value, int width) {
    std::vector<uint8_t> bytes = photos;
    PutBe(bytes, at, value, width);
    return bytes;
  };
  const uint32_t counter = photos[24] << 24 | photos[25] << 16 | photos[26] << 8 | photos[27];
  const int64_t whole = static_cast<int64_t>(photos.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Refusal refusal;
    int64_t length = 0;
    Verdict verdict = Verdict::None;
  };
  const Case cases[] = {
      // Written last by a SQLite before 3.7.0: the page count is stale.
      {"version-valid-for not the change counter", changed(92, counter + 1, 4),
       Refusal::StructureBroken},
      {"no pages", changed(28, 0, 4), Refusal::StructureBroken},
      {"page size not a power of two", changed(16, 1000, 2), Refusal::StructureBroken},
      {"page size below 512", changed(16, 256, 2), Refusal::StructureBroken},
      {"payload fraction not 64", changed(21, 65, 1), Refusal::StructureBroken},
      {"no NUL after the text", changed(15, ' ', 1), Refusal::Signature},
      {"more pages than SQLite addresses", changed(28, 0xFFFFFFFF, 4), Refusal::TooLarge},
      {"one page less", changed(28, whole / pageSize - 1, 4), Refusal::None, whole - pageSize,
       Verdict::Decoded},
      {"first page not a table b-tree", changed(100, 0x0A, 1), Refusal::None, whole,
       Verdict::Structure},
      {"a cell pointer past the page", changed(108, pageSize, 2), Refusal::None, whole,
       Verdict::Structure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(SectorsFor(c.bytes.size()) + 4, {{1, c.bytes}}, 0x5A));
    const CarveResult result = CarveSqlite(bench.context, 1 * kS);
    EXPECT_EQ(result.refusal, c.refusal);
    if (c.refusal != Refusal::None) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    EXPECT_EQ(result.length, c.length);
    EXPECT_EQ(result.verdict, c.verdict);
    ASSERT_NE(OnlyRecord(bench), nullptr);
    EXPECT_EQ(OnlyRecord(bench)->verdict, c.verdict);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".SQLITE")),
              std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.length));
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(c.length)));
  }
}

// A range that ends inside the database: written as far as it goes, marked
// truncated, verdict structure; one that ends inside the first page too.
TEST(CarveSqlite, CutShortByTheRange) {
  const std::vector<uint8_t>& file = Database(std::string("pragma page_size = 4096;") + kPhotos);
  if (file.empty()) GTEST_SKIP() << "sqlite3 is missing";
  for (const int64_t lastSector : {int64_t{40}, int64_t{4}}) {
    SCOPED_TRACE(lastSector);
    ExtendedBench bench(ImageWith(SectorsFor(file.size()) + 4, {{1, file}}, 0x5A));
    bench.context.rangeLastSector = lastSector;
    const CarveResult result = CarveSqlite(bench.context, 1 * kS);
    EXPECT_EQ(result.length, lastSector * kS);
    EXPECT_EQ(result.verdict, Verdict::Structure);
    ASSERT_NE(OnlyRecord(bench), nullptr);
    EXPECT_TRUE(OnlyRecord(bench)->truncated);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".SQLITE")),
              std::vector<uint8_t>(file.begin(), file.begin() + lastSector * kS));
  }
}

// A whole rescue: the classic rules pass a database by, the extended rules
// rescue it and report it decoded.
TEST(CarveSqlite, OnlyTheExtendedRulesRescueIt) {
  const std::vector<uint8_t>& file = Photos();
  if (file.empty()) GTEST_SKIP() << "sqlite3 is missing";
  ExpectOnlyTheExtendedRulesRescue(file, ".SQLITE", Verdict::Decoded);
}

}  // namespace
}  // namespace snapsalvage
