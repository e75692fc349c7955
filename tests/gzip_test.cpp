// gzip under the extended rules: each member inflated to its end, its
// trailer checked, the tar inside named.
#include "carvers/containers/gzip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "source/byte_order.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

const char kNamedGzip[] =
    R"(yes 'a line to squeeze' | head -c 200000 > t.txt && head -c 30000 /dev/urandom >> t.txt
gzip -9 t.txt && mv t.txt.gz out && gzip -t out)";
const char kNamelessGzip[] = R"(head -c 150000 /dev/urandom | gzip -n > out && gzip -t out)";
// Inflates to 64 MiB from a few KiB: the walk streams it.
const char kZeros[] = R"(head -c 67108864 /dev/zero | gzip > out && gzip -t out)";
const char kTarball[] = R"(mkdir d && head -c 40000 /dev/urandom > d/a.bin && seq 1 5000 > d/b.txt
tar czf out d && gzip -t out)";
// Members one after another, as pigz or `cat a.gz b.gz` leave them.
const char kMembers[] = R"(seq 1 20000 | gzip > a.gz && head -c 3000 /dev/urandom | gzip > b.gz
printf '' | gzip > c.gz && cat a.gz b.gz c.gz > out && gzip -t out)";
// Every optional header field: extra, name, comment and the header's CRC.
const char kEveryField[] = R"(/usr/bin/python3 - <<'PY'
import os, struct, zlib
data = os.urandom(20000) + b"x" * 50000
header = b"\x1f\x8b\x08\x1e" + struct.pack("<I", 0) + b"\x02\x03"
header += struct.pack("<H", 6) + b"AB\x02\x00hi" + b"name.txt\x00" + b"a comment\x00"
header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
packer = zlib.compressobj(9, zlib.DEFLATED, -15)
body = packer.compress(data) + packer.flush()
open("out", "wb").write(header + body + struct.pack("<II", zlib.crc32(data), len(data)))
PY
gzip -t out)";

bool GzipAccepts(const std::string& path) {
  return std::system(("gzip -t '" + path + "' 2>/dev/null").c_str()) == 0;
}

TEST(CarveGzip, RescuesEveryWriterWhole) {
  struct Case {
    const char* name;
    const char* script;
    const char* extension;
  };
  const Case cases[] = {
      {"gzip with the file's name", kNamedGzip, ".GZ"},
      {"gzip from a pipe", kNamelessGzip, ".GZ"},
      {"64 MiB of zeros", kZeros, ".GZ"},
      {"tar czf", kTarball, ".TGZ"},
      {"three members, the last empty", kMembers, ".GZ"},
      {"every header field", kEveryField, ".GZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = MadeByScript(c.script);
    if (bytes.empty()) GTEST_SKIP() << "gzip, tar or python3 is missing";
    ASSERT_EQ(ClassifySector(bytes.data(), RuleSet::Extended), Gzip);
    // What follows is noise, then a sector that starts like a member: the
    // file ends with its last member's trailer.
    std::vector<uint8_t> next = {0x1F, 0x8B, 0x08, 0x00};
    const int64_t after = 2 + SectorsFor(bytes.size()) + 1;
    ExtendedBench bench(ImageWith(after + 4, {{2, bytes}, {after, next}}, 0xA5));
    const CarveResult result = CarveGzip(bench.context, 2 * kS);
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(result.length, static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(2, c.extension)});
    EXPECT_EQ(bench.output.Read(OutputName(2, c.extension)), bytes);
    EXPECT_TRUE(GzipAccepts(bench.output.Path() + OutputName(2, c.extension)));
    EXPECT_EQ(bench.context.output->Records().front().verdict, Verdict::Decoded);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(bytes.size())));
  }
}

// A gzip over sectors an earlier file holds steps round them, as any file.
TEST(CarveGzip, StepsOverTakenSectors) {
  const std::vector<uint8_t>& bytes = MadeByScript(kNamelessGzip);
  if (bytes.empty()) GTEST_SKIP() << "gzip is missing";
  const std::set<int64_t> holes = {10, 11, 200};
  const int64_t last = 1 + SectorsFor(bytes.size()) + 3 - 1;
  ExtendedBench bench(ImageWithHoles(last + 5, 1, bytes, holes, 0x1F));
  for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
  EXPECT_TRUE(CarveGzip(bench.context, kS).Kept());
  EXPECT_EQ(bench.output.Read(OutputName(1, ".GZ")), bytes);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, last));
}

TEST(CarveGzip, RefusesWithItsReason) {
  const std::vector<uint8_t>& good = MadeByScript(kNamelessGzip);
  const std::vector<uint8_t>& fields = MadeByScript(kEveryField);
  if (good.empty() || fields.empty()) GTEST_SKIP() << "gzip or python3 is missing";
  const auto changed = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  const auto last = [&](size_t back) { return good.size() - back; };
  std::vector<uint8_t> endlessName = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
  endlessName.resize(70000, 'n');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t rangeEnd;  // last sector of the scan range, 0 for the image's end
    std::set<int64_t> bad;
    Refusal why;
  };
  const Case cases[] = {
      {"trailer's CRC-32",
       changed(good, last(8), good[last(8)] ^ 1),
       0,
       {},
       Refusal::ValidationFailed},
      {"trailer's length",
       changed(good, last(4), good[last(4)] ^ 1),
       0,
       {},
       Refusal::ValidationFailed},
      // The first block of a reserved type.
      {"not deflate data", changed(good, 10, 0x07), 0, {}, Refusal::StructureBroken},
      // After the extra field, the name and the comment.
      {"header's CRC", changed(fields, 37, fields[37] ^ 1), 0, {}, Refusal::StructureBroken},
      {"a name that never ends", endlessName, 0, {}, Refusal::StructureBroken},
      {"reserved flags", changed(good, 3, 0x20), 0, {}, Refusal::Signature},
      {"range ends inside", good, 1 + SectorsFor(good.size()) - 2, {}, Refusal::Truncated},
      {"unreadable sector", good, 0, {40}, Refusal::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedBench bench(ImageWith(SectorsFor(c.bytes.size()) + 6, {{1, c.bytes}}, 0x00), c.bad);
    if (c.rangeEnd > 0) bench.context.rangeLastSector = c.rangeEnd;
    EXPECT_EQ(CarveGzip(bench.context, kS).refusal, c.why);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// Through a whole rescue: the classic rules do not know gzip; the extended
// ones rescue each file, by name, with its verdict.
TEST(CarveGzip, OnlyTheExtendedRulesRescueIt) {
  const std::vector<uint8_t>& gz = MadeByScript(kNamedGzip);
  const std::vector<uint8_t>& tgz = MadeByScript(kTarball);
  if (gz.empty() || tgz.empty()) GTEST_SKIP() << "gzip or tar is missing";
  EXPECT_EQ(ClassifySector(gz.data(), RuleSet::Classic), kNoType);
  const int64_t second = 8 + SectorsFor(gz.size()) + 2;
  const auto image = ImageWith(second + SectorsFor(tgz.size()) + 8, {{8, gz}, {second, tgz}});
  for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
    ScanBench bench(image);
    bench.request.rules = rules;
    const ScanSummary summary = bench.Run();
    if (rules == RuleSet::Classic) {
      EXPECT_TRUE(summary.files.empty());
      continue;
    }
    ASSERT_EQ(summary.files.size(), 2u);
    EXPECT_EQ(summary.files[0].name, OutputName(8, ".GZ"));
    EXPECT_EQ(summary.files[1].name, OutputName(second, ".TGZ"));
    for (const RescuedRecord& file : summary.files) EXPECT_EQ(file.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(8, ".GZ")), gz);
    EXPECT_EQ(bench.output.Read(OutputName(second, ".TGZ")), tgz);
  }
}

}  // namespace
}  // namespace snapsalvage
