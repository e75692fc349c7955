#include "carvers/containers/sqlite.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "scan/keep_file.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// The classifier reads the text; the carver also the NUL that ends it.
constexpr char kHeaderText[] = "SQLite format 3";
constexpr size_t kHeaderTextSize = sizeof kHeaderText - 1;
constexpr int64_t kHeaderSize = 100;
// SQLite addresses at most 2^32 - 2 pages; a count beyond is damage.
constexpr uint32_t kMaxPageCount = 0xFFFFFFFEu;
// Every page keeps at least this many usable bytes.
constexpr int64_t kMinUsableSize = 480;
// Page 1 holds the root of the schema table, a table b-tree.
constexpr uint8_t kInteriorTablePage = 0x05;
constexpr uint8_t kLeafTablePage = 0x0D;
constexpr int kSchemaColumns = 5;  // type, name, tbl_name, rootpage, sql

struct Header {
  int64_t pageSize = 0;
  int64_t usableSize = 0;
  uint32_t pageCount = 0;
};

// The header's fixed values, as every version of SQLite 3 writes them.
// False when one is off.
bool ReadHeader(const uint8_t* bytes, Header& header) {
  const uint32_t sizeField = Be16(bytes + 16);
  const int64_t pageSize = sizeField == 1 ? 65536 : sizeField;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return false;
  const auto version = [](uint8_t v) { return v == 1 || v == 2; };
  if (!version(bytes[18]) || !version(bytes[19])) return false;
  // The payload fractions are fixed at 64, 32 and 32.
  if (bytes[21] != 64 || bytes[22] != 32 || bytes[23] != 32) return false;
  header.pageSize = pageSize;
  header.usableSize = pageSize - bytes[20];
  header.pageCount = Be32(bytes + 28);
  return header.usableSize >= kMinUsableSize;
}

// A SQLite varint: 1 to 9 bytes, big-end first, the ninth byte whole.
// False when it runs past `end`.
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const uint8_t byte = *p++;
    if (i == 8) {
      value = value << 8 | byte;
      return true;
    }
    value = value << 7 | (byte & 0x7F);
    if (!(byte & 0x80)) return true;
  }
  return true;
}

// Bytes a record column of this serial type holds.
uint64_t ColumnSize(uint64_t type) {
  constexpr uint64_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) return kSizes[type];
  return type >= 12 ? (type - 12) / 2 : 0;
}

bool IsText(uint64_t type) {
  return type >= 13 && type % 2 == 1;
}

// One row of the schema table held whole on page 1: five columns, the first
// three text, the fourth a root page within the database (0 for a view or
// a trigger), the last the SQL text or NULL.
bool SchemaRowReads(const uint8_t* record, const uint8_t* end, uint32_t pageCount) {
  const uint8_t* p = record;
  uint64_t headerSize = 0;
  if (!ReadVarint(p, end, headerSize) || headerSize > static_cast<uint64_t>(end - record))
    return false;
  const uint8_t* typesEnd = record + headerSize;
  uint64_t types[kSchemaColumns] = {};
  int columns = 0;
  uint64_t bodySize = 0;
  while (p < typesEnd) {
    uint64_t type = 0;
    if (!ReadVarint(p, typesEnd, type) || type == 10 || type == 11) return false;
    if (columns < kSchemaColumns) types[columns] = type;
    ++columns;
    bodySize += ColumnSize(type);
  }
  if (columns != kSchemaColumns || bodySize != static_cast<uint64_t>(end - typesEnd)) return false;
  if (!IsText(types[0]) || !IsText(types[1]) || !IsText(types[2])) return false;
  if (!(types[4] == 0 || IsText(types[4]))) return false;
  const std::string_view kind(reinterpret_cast<const char*>(typesEnd), ColumnSize(types[0]));
  if (kind != "table" && kind != "index" && kind != "view" && kind != "trigger") return false;
  // The root page, a big-endian integer of 0 to 8 bytes (8 and 9: 0 and 1).
  if (types[3] > 9 || types[3] == 7) return false;
  const uint8_t* root =
      typesEnd + ColumnSize(types[0]) + ColumnSize(types[1]) + ColumnSize(types[2]);
  uint64_t rootPage = types[3] == 9 ? 1 : 0;
  for (uint64_t i = 0; i < ColumnSize(types[3]); ++i) rootPage = rootPage << 8 | root[i];
  if (types[3] >= 1 && types[3] <= 6 && (root[0] & 0x80)) return false;  // negative
  return rootPage <= pageCount;
}

// Page 1 read as SQLite reads it when it opens the database: the b-tree
// page header after the file header, its cell pointers inside the page,
// an interior page's children within the database, a leaf's schema rows.
bool SchemaPageReads(const uint8_t* page, const Header& header) {
  const uint8_t* b = page + kHeaderSize;
  const uint8_t flag = b[0];
  if (flag != kInteriorTablePage && flag != kLeafTablePage) return false;
  const bool interior = flag == kInteriorTablePage;
  const int64_t usable = header.usableSize;
  const int64_t cells = Be16(b + 3);
  const int64_t pointersAt = kHeaderSize + (interior ? 12 : 8);
  const int64_t pointersEnd = pointersAt + 2 * cells;
  if (pointersEnd > usable) return false;
  const int64_t contentStart = Be16(b + 5) == 0 ? 65536 : Be16(b + 5);
  if (cells > 0 && (contentStart < pointersEnd || contentStart > usable)) return false;
  const int64_t freeblock = Be16(b + 1);
  if (freeblock != 0 && (freeblock < pointersEnd || freeblock > usable - 4)) return false;
  const auto isChild = [&](uint32_t n) { return n >= 2 && n <= header.pageCount; };
  if (interior && !isChild(Be32(b + 8))) return false;
  // A row longer than this spills onto overflow pages: only its local part
  // is here, and its columns are not checked.
  const uint64_t maxLocal = static_cast<uint64_t>(usable - 35);
  const uint8_t* end = page + usable;
  for (int64_t i = 0; i < cells; ++i) {
    const int64_t at = Be16(page + pointersAt + 2 * i);
    if (at < contentStart || at >= usable) return false;
    const uint8_t* p = page + at;
    uint64_t value = 0;
    if (interior) {
      if (at + 4 > usable || !isChild(Be32(p))) return false;
      p += 4;
      if (!ReadVarint(p, end, value)) return false;  // the key
      continue;
    }
    uint64_t payload = 0;
    if (!ReadVarint(p, end, payload) || !ReadVarint(p, end, value)) return false;
    if (payload > maxLocal) continue;
    if (payload > static_cast<uint64_t>(end - p)) return false;
    if (!SchemaRowReads(p, p + payload, header.pageCount)) return false;
  }
  return true;
}

FileTypeCode RecogniseSqlite(const uint8_t* sector) {
  return std::memcmp(sector, kHeaderText, kHeaderTextSize) == 0 ? Sqlite3 : kNoType;
}

constexpr SampleBytes kSqliteStart[] = {{.at = 0, .bytes = "SQLite format 3"}};
constexpr TypeCodeRole kSqliteCodes[] = {
    {.code = Sqlite3,
     .carve = CarveSqlite,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .before = kNoType,
     .sample = kSqliteStart},
};
constexpr const char* kSqliteExtensions[] = {".SQLITE"};

}  // namespace

constinit const FileFormat kSqliteFileFormat{
    .name = "SQLite",
    .recognise = RecogniseSqlite,
    .leadBytes = "S",
    .codes = kSqliteCodes,
    .extensions = kSqliteExtensions,
};

CarveResult CarveSqlite(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* first = run.FirstBytes();
  if (RecogniseSqlite(first) == kNoType || first[kHeaderTextSize] != 0)
    return CarveResult::Refused(Refusal::Signature);
  Header header;
  if (!ReadHeader(first, header)) return CarveResult::Refused(Refusal::StructureBroken);
  // The page count in the header is right only when the version-valid-for
  // number matches the change counter: an older SQLite that wrote the file
  // last left the count as it was. Its length is then known only from the
  // file system, which is lost.
  if (Be32(first + 24) != Be32(first + 92) || header.pageCount == 0)
    return CarveResult::Refused(Refusal::StructureBroken);
  if (header.pageCount > kMaxPageCount) return CarveResult::Refused(Refusal::TooLarge);
  // At most 2^16 * 2^32 bytes: no product wraps.
  const int64_t stated = header.pageSize * header.pageCount;
  // Page 1 is read; the others are taken unread.
  const int64_t firstPage = run.TakeStatedLength(header.pageSize, SectorRun::StatedBytes::Kept);
  if (firstPage < 0) return CarveResult::Refused(Refusal::Unreadable);
  const bool pageReads = firstPage == header.pageSize && SchemaPageReads(run.FirstBytes(), header);
  const int64_t length = run.ClaimStatedLength(stated);
  run.TrimRun(length);
  run.Commit();
  const bool decoded = pageReads && length == stated;
  return KeepFile(context, {.place = PlaceOf(run, length),
                            .extension = ".SQLITE",
                            .cutShort = length < stated,
                            .proof = decoded ? Proof::WalkDecoded : Proof::Structure});
}

}  // namespace snapsalvage
