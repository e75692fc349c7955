#include "carvers/containers/pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

std::vector<uint8_t> TextBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string Output(int64_t sector) {
  return RescuedFileName(sector * kS) + ".PDF";
}

struct SectorLines : ScanObserver {
  void RecoveryChanged(const RecoveryView& view) override { seen.push_back(view.sector); }
  std::vector<std::string> seen;
};

const char* const kGhostscript =
    "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o out.pdf -c '/Helvetica findfont 20 scalefont "
    "setfont 1 1 40 { 72 exch 15 mul moveto (A line of text on page one) show } for showpage 72 "
    "700 "
    "moveto (Page two) show showpage'";

const std::vector<uint8_t>& GhostscriptPdf() {
  return MadeByScript(std::string(kGhostscript) + " && mv out.pdf out");
}
// Its first-page trailer states offset 0; the real one ends the file.
const std::vector<uint8_t>& LinearisedPdf() {
  return MadeByScript(std::string(kGhostscript) + " && qpdf --linearize out.pdf out");
}

// An incremental update appended to a PDF whose trailer is a classic
// dictionary, laid out as the format describes: optional new objects, a
// cross-reference section, a trailer pointing back at the previous one,
// "startxref" and "%%EOF". Without objects it starts with "xref" (here it
// frees object 0's entry again, a no-op change a reader accepts).
std::vector<uint8_t> WithUpdate(const std::vector<uint8_t>& pdf, bool withObject) {
  const std::string text(pdf.begin(), pdf.end());
  std::smatch size, root, previous;
  const std::string trailer = text.substr(text.rfind("trailer"));
  if (!std::regex_search(trailer, size, std::regex("/Size (\\d+)")) ||
      !std::regex_search(trailer, root, std::regex("/Root (\\d+ \\d+ R)")) ||
      !std::regex_search(trailer, previous, std::regex("startxref\\s+(\\d+)")))
    return {};
  int objects = std::stoi(size[1]);
  std::string update;
  std::string entries = "0 1\n0000000000 65535 f \n";
  if (withObject) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", text.size());
    entries += std::to_string(objects) + " 1\n" + entry;
    update += std::to_string(objects) + " 0 obj\n(an update)\nendobj\n";
    ++objects;
  }
  const size_t xref = text.size() + update.size();
  update += "xref\n" + entries + "trailer\n<< /Size " + std::to_string(objects) + " /Root " +
            root[1].str() + " /Prev " + previous[1].str() + " >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
  std::vector<uint8_t> updated = pdf;
  updated.insert(updated.end(), update.begin(), update.end());
  return updated;
}

TEST(CarvePdf, RescuesRealDocumentsOverTakenSectors) {
  if (GhostscriptPdf().empty() || LinearisedPdf().empty()) GTEST_SKIP() << "gs or qpdf is missing";
  const std::vector<uint8_t> xrefUpdate = WithUpdate(GhostscriptPdf(), false);
  const std::vector<uint8_t> objectUpdate = WithUpdate(GhostscriptPdf(), true);
  ASSERT_FALSE(xrefUpdate.empty());
  struct Case {
    const char* name;
    const std::vector<uint8_t>& file;
    size_t length;  // of what is rescued
  };
  const Case cases[] = {
      {"ghostscript", GhostscriptPdf(), GhostscriptPdf().size()},
      {"linearised by qpdf", LinearisedPdf(), LinearisedPdf().size()},
      {"update starting with xref", xrefUpdate, xrefUpdate.size()},
      // The update is cut off: the file ends after the first trailer.
      {"update starting with an object", objectUpdate, GhostscriptPdf().size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t at = 2;
    const std::set<int64_t> holes = {4, 5};
    const int64_t sectors = SectorsFor(c.file.size()) + 2;
    const std::vector<uint8_t> image = ImageWithHoles(at + sectors + 10, at, c.file, holes);
    EXPECT_EQ(ClassifySector(image.data() + at * kS), Pdf);
    CarverBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    CarvePdf(bench.context, at * kS);
    const std::vector<uint8_t> expected(c.file.begin(),
                                        c.file.begin() + static_cast<int64_t>(c.length));
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{Output(at)});
    EXPECT_EQ(bench.output.Read(Output(at)), expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(static_cast<int64_t>(c.length)) + 2));
  }
}

std::string Head() {
  return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< >>\nendobj\n";
}

// Hand-made documents: `text` is laid at sector 1 of a zeroed image of
// `sectors` sectors; `length` is what is rescued, -1 nothing.
TEST(CarvePdf, EndsAfterTheLastTrailerNoUpdateFollows) {
  struct Case {
    const char* name;
    std::string text;
    int64_t length;
    int64_t sectors = 12;
  };
  const std::string trailer = "startxref\r\n1234\r\n%%EOF\r\n";
  const std::string body = Head() + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< >>\n";
  const std::string afterFirst = body + trailer;
  const int64_t first = static_cast<int64_t>(afterFirst.size());
  const std::string update =
      "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Prev 1234 >>\nstartxref\n9999\n%%EOF\n";
  const Case cases[] = {
      {"CR LF trailer, then zeros", afterFirst, first},
      {"trailer, then an update starting with xref", afterFirst + update,
       first + static_cast<int64_t>(update.size())},
      {"trailer, then an object", afterFirst + "2 0 obj\n(x)\nendobj\n" + update, first},
      {"linearised first-page trailer (offset 0)",
       body + "startxref\n0\n%%EOF\n" + "2 0 obj\n" + trailer,
       static_cast<int64_t>((body + "startxref\n0\n%%EOF\n2 0 obj\n" + trailer).size())},
      {"offset 00 ends like any other", body + "startxref\n00\n%%EOF\n" + "2 0 obj\n" + trailer,
       static_cast<int64_t>((body + "startxref\n00\n%%EOF\n").size())},
      {"startxref then a space is no trailer", body + "startxref 77\n%%EOF\n2 0 obj\n" + trailer,
       static_cast<int64_t>((body + "startxref 77\n%%EOF\n2 0 obj\n" + trailer).size())},
      {"startxref inside a line is no trailer",
       body + "% startxref\n77\n%%EOF\n2 0 obj\n" + trailer,
       static_cast<int64_t>((body + "% startxref\n77\n%%EOF\n2 0 obj\n" + trailer).size())},
      {"CR alone and runs of line breaks", body + "\r\r\nstartxref\r\r\n\n42\r\r%%EOF\r\r\n\n%",
       static_cast<int64_t>((body + "\r\r\nstartxref\r\r\n\n42\r\r%%EOF\r\r\n\n").size())},
      {"a letter in the offset", body + "startxref\n12a4\n%%EOF\n", -1},
      {"lower-case eof", body + "startxref\n1234\n%%eof\n", -1},
      {"no trailer at all", body + std::string(3000, 'x'), -1},
      // Sector 1 and 2 hold it all: the four bytes after it cannot be read.
      {"last %%EOF line runs to the range end",
       Head() + std::string(2 * kS - Head().size() - trailer.size() - 1, 'x') + "\n" + trailer, -1,
       3},
      {"not a PDF", "%PDX-1.4\n" + afterFirst.substr(9), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(c.sectors, {{1, TextBytes(c.text)}}));
    CarvePdf(bench.context, 1 * kS);
    if (c.length < 0) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    EXPECT_EQ(bench.output.Read(Output(1)),
              TextBytes(c.text.substr(0, static_cast<size_t>(c.length))));
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(c.length)));
  }
}

// A document ending exactly at a sector end: the sector read only to see the
// four bytes after it is given back, and the cluster tail starts there.
TEST(CarvePdf, SectorReadPastTheEndIsGivenBack) {
  const std::string trailer = "\nstartxref\n1234\n%%EOF\n";
  const std::string text =
      Head() + std::string(2 * kS - Head().size() - trailer.size(), 'x') + trailer;
  ASSERT_EQ(static_cast<int64_t>(text.size()), 2 * kS);
  CarverBench bench(ImageWith(20, {{3, TextBytes(text)}}));
  bench.context.sectorsPerCluster = 4;
  bench.context.phase = 3;
  CarvePdf(bench.context, 3 * kS);
  EXPECT_EQ(bench.output.Read(Output(3)), TextBytes(text));
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, 4));  // 3-4 the file, 5-6 its cluster's tail
}

// The window drops what the walk has passed, yet the progress line still
// moves on every 200 sectors.
TEST(CarvePdf, LongDocumentShowsProgress) {
  testing::UseEnglishTexts();
  const std::string text = Head() + std::string(1000 * kS, 'x') + "\nstartxref\n1234\n%%EOF\n";
  CarverBench bench(ImageWith(1010, {{1, TextBytes(text)}}));
  SectorLines lines;
  ScanContext context{bench.device, bench.settings, bench.bitmap, lines, bench.view, 512, 1, -1,
                      1009};
  CarvePdf(context, 1 * kS);
  EXPECT_EQ(bench.output.Read(Output(1)), TextBytes(text));
  EXPECT_GE(lines.seen.size(), 4u);
  EXPECT_EQ(lines.seen.front(), "Sector: 1, 201");
}

TEST(CarvePdf, RejectsWithoutTrace) {
  const std::string text = Head() + std::string(3000, 'x') + "\nstartxref\n1234\n%%EOF\n";
  {
    CarverBench bench(ImageWith(12, {{1, TextBytes(text)}}), {4});
    CarvePdf(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  CarverBench bench(ImageWith(12, {{1, TextBytes(text)}}), {1});
  CarvePdf(bench.context, 1 * kS);
  EXPECT_TRUE(MarkedSectors(bench).empty());
  EXPECT_TRUE(bench.output.Files().empty());
}

// At most 100 MiB is read: a trailer whose four following bytes lie within
// it ends the file; one a sector later is never reached.
TEST(CarvePdf, ReadsAtMost100MiB) {
  constexpr int64_t kLimit = 104857600;
  const std::string trailer = "\nstartxref\n1234\n%%EOF\n";
  for (const int64_t end : {kLimit - 4, kLimit - 4 + kS}) {
    SCOPED_TRACE(end);
    std::vector<uint8_t> image(static_cast<size_t>(kLimit + 8 * kS), 'x');
    const std::string head = Head();
    std::memcpy(image.data(), head.data(), head.size());
    std::memcpy(image.data() + end - static_cast<int64_t>(trailer.size()), trailer.data(),
                trailer.size());
    std::fill(image.begin() + end, image.end(), 0);
    CarverBench bench(std::move(image));
    bench.settings.outputFolder = bench.output.Path() + "missing/";
    CarvePdf(bench.context, 0);
    int64_t marked = 0;
    for (int64_t n = 0; n <= bench.bitmap.LastSector(); ++n)
      marked += bench.bitmap.IsSectorMarked(n);
    EXPECT_EQ(marked, end == kLimit - 4 ? kLimit / kS : 0);
  }
}

}  // namespace
}  // namespace snapsalvage

namespace snapsalvage {
namespace {

using namespace testing;

// exiftool appends its changes as an incremental update that starts with
// the changed objects; on a document whose cross-reference section is a
// stream (qpdf's object streams) the update ends with such a stream too.
const std::vector<uint8_t>& UpdatedByExiftool(bool objectStreams) {
  return MadeByScript(std::string(kGhostscript) +
                      (objectStreams ? " && qpdf --object-streams=generate out.pdf o.pdf"
                                     : " && cp out.pdf o.pdf") +
                      " && exiftool -q -overwrite_original -Title=Updated o.pdf && mv o.pdf out");
}

// Under the extended rules the last update ends the document however it
// starts, and qpdf's check in the validator gives the verdict; the classic
// rules still end it at the first trailer an object follows.
TEST(CarvePdf, ExtendedRulesFollowEveryUpdateAndCheckTheDocument) {
  UseBuiltValidator();
  const std::vector<uint8_t>& plain = UpdatedByExiftool(false);
  const std::vector<uint8_t>& streams = UpdatedByExiftool(true);
  if (plain.empty() || streams.empty()) GTEST_SKIP() << "gs, qpdf or exiftool is missing";
  const std::vector<uint8_t> objectUpdate = WithUpdate(GhostscriptPdf(), true);
  // A stream of the first page garbled: the trailers still hold.
  std::vector<uint8_t> damaged = plain;
  const std::string text(damaged.begin(), damaged.end());
  const size_t stream = text.find("stream\n");
  ASSERT_NE(stream, std::string::npos);
  for (size_t i = stream + 7; i < stream + 40; ++i) damaged[i] ^= 0x55;
  const struct {
    const char* name;
    const std::vector<uint8_t>& file;
    Verdict verdict;
  } cases[] = {
      {"exiftool's update", plain, Verdict::Decoded},
      {"exiftool's update of a cross-reference stream", streams, Verdict::Decoded},
      {"hand-made update starting with an object", objectUpdate, Verdict::Decoded},
      {"linearised by qpdf", LinearisedPdf(), Verdict::Decoded},
      {"a stream garbled", damaged, Verdict::Structure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> image = ImageWith(SectorsFor(c.file.size()) + 4, {{1, c.file}});
    {
      CarverBench classic(image);
      const CarveResult result = CarvePdf(classic.context, kS);
      EXPECT_LE(result.length, int64_t(c.file.size()));
      EXPECT_EQ(result.verdict, Verdict::None);
    }
    ExtendedBench bench(image);
    const CarveResult result = CarvePdf(bench.context, kS);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(bench.output.Read(Output(1)), c.file);
  }
}

// Where every sector begins "%PDF-", each start searches on to the end of
// the image: a search that reaches where the last one that ran out stood
// ends as it did, and no start comes out otherwise than when each searches
// for itself.
TEST(CarvePdf, SearchesThatRanOutAnswerTheStartsBeforeThem) {
  const auto sectors = [](int count, const std::string& body) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      std::string s = "%PDF-1.4\n" + body;
      s.resize(kS, ' ');
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return bytes;
  };
  const auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Carves every start from the last to the first, as the scan does;
  // `forget` drops what each search learnt before the next one.
  const auto backwards = [](const std::vector<uint8_t>& image, RuleSet rules,
                            const std::set<int64_t>& taken, bool forget) {
    CarverBench bench(image);
    bench.settings.rules = rules;
    for (const int64_t sector : taken) bench.bitmap.MarkSector(sector);
    std::vector<std::string> outcome;
    for (int64_t sector = int64_t(image.size()) / kS; sector-- > 0;) {
      if (ClassifySector(image.data() + sector * kS, rules) != Pdf) continue;
      if (forget) bench.context.pdfEndSearch.reset();
      const CarveResult r = CarvePdf(bench.context, sector * kS);
      outcome.push_back(std::to_string(sector) + ":" + std::to_string(int(r.refusal)) + ":" +
                        std::to_string(r.length));
    }
    for (const std::string& file : bench.output.Files()) {
      const std::vector<uint8_t> bytes = bench.output.Read(file);
      outcome.push_back(file + ":" + std::string(bytes.begin(), bytes.end()));
    }
    for (const int64_t sector : MarkedSectors(bench)) outcome.push_back(std::to_string(sector));
    return outcome;
  };
  const std::vector<uint8_t> trailer = sectors(1, "startxref\n116\n%%EOF\n");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // from sector 1 on
    std::set<int64_t> taken;
  };
  const Case cases[] = {
      {"headers alone", sectors(40, "1 0 obj\n"), {}},
      {"lines that stop mid-keyword", sectors(40, "startx\nstartxref\n12"), {}},
      {"a trailer after them, more after it",
       joined(joined(sectors(20, "obj\n"), trailer), sectors(20, "obj\n")),
       {}},
      {"sectors of earlier files among them", sectors(40, "1 0 obj\n"), {7, 20, 21}},
  };
  for (const Case& c : cases) {
    for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
      SCOPED_TRACE(std::string(c.name) + (rules == RuleSet::Classic ? ", classic" : ", extended"));
      const auto image = ImageWith(SectorsFor(c.bytes.size()) + 6, {{1, c.bytes}}, ' ');
      const auto remembered = backwards(image, rules, c.taken, false);
      EXPECT_EQ(remembered, backwards(image, rules, c.taken, true));
      EXPECT_FALSE(remembered.empty());
    }
  }
}

}  // namespace
}  // namespace snapsalvage
