// The table of formats against the classifier, the carvers, the type boxes
// and the README: what the program knows of a format stands in one place.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "settings/type_choices.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::ImageWith;
using testing::kS;
using testing::MarkedSectors;

// A code's sample first sector, as a carver bench takes it.
std::vector<uint8_t> StartOf(const TypeCodeRole& role) {
  const std::array<uint8_t, 512> sector = SampleSectorOf(role);
  return {sector.begin(), sector.end()};
}

std::vector<const TypeCodeRole*> AllRoles() {
  std::vector<const TypeCodeRole*> roles;
  for (const FileFormat* format : AllFormats())
    for (const TypeCodeRole& role : format->codes) roles.push_back(&role);
  return roles;
}

std::vector<const TypeCodeRole*> CarvedRoles() {
  std::vector<const TypeCodeRole*> roles;
  for (const FileFormat* format : AllFormats())
    for (const TypeCodeRole& role : format->codes)
      if (role.carve) roles.push_back(&role);
  return roles;
}

// Each code's sample is a start of that code: its format answers it, and
// so does the classifier under every rule set that knows the code.
TEST(FormatTable, EveryCodeHasASampleOfItsOwn) {
  for (const TypeCodeRole* role : AllRoles()) {
    SCOPED_TRACE(std::string(FormatOf(role->code)->name) + ", code " + std::to_string(role->code));
    EXPECT_FALSE(role->sample.empty());
    const std::array<uint8_t, 512> sector = SampleSectorOf(*role);
    EXPECT_EQ(FormatOf(role->code)->recognise(sector.data()), role->code);
    EXPECT_EQ(ClassifySector(sector.data(), role->recognisedFrom), role->code);
    EXPECT_EQ(ClassifySector(sector.data(), RuleSet::Extended), role->code);
  }
}

TEST(FormatTable, EveryCodeBelongsToOneFormatAndOneRole) {
  std::set<int> seen;
  for (const FileFormat* format : AllFormats()) {
    SCOPED_TRACE(format->name);
    EXPECT_FALSE(format->codes.empty());
    for (const TypeCodeRole& role : format->codes) {
      EXPECT_TRUE(seen.insert(role.code).second) << "code " << role.code << " listed twice";
      EXPECT_EQ(FormatOf(role.code), format);
      EXPECT_EQ(RoleOf(role.code), &role);
      EXPECT_EQ(role.carve != nullptr, role.pass != CarvePass::Recognised) << role.code;
    }
    // A format that writes files names them.
    const bool carves = std::any_of(format->codes.begin(), format->codes.end(),
                                    [](const TypeCodeRole& role) { return role.carve != nullptr; });
    EXPECT_EQ(carves, !format->extensions.empty());
  }
  EXPECT_EQ(FormatOf(kNoType), nullptr);
  EXPECT_EQ(RoleOf(static_cast<FileTypeCode>(99)), nullptr);
}

// Each format's type box is one the window shows, and every box the user can
// tick chooses at least one format.
TEST(FormatTable, TypeBitsAreTheTypeBoxes) {
  std::set<uint32_t> named;
  for (const FileFormat* format : AllFormats()) {
    if (format->typeBit == 0) continue;
    named.insert(format->typeBit);
    EXPECT_TRUE(std::any_of(kTypeChoices.begin(), kTypeChoices.end(), [&](const TypeChoice& c) {
      return c.bit == format->typeBit;
    })) << format->name;
  }
  for (const TypeChoice& choice : kTypeChoices) {
    if (choice.selectable) {
      EXPECT_TRUE(named.count(choice.bit)) << choice.label;
    }
  }
}

// A carver asked for a start whose sector an earlier file owns gives it up
// at once: it reads nothing, takes nothing, writes nothing, and says why.
TEST(FormatTable, EveryCarverRefusesATakenFirstSector) {
  for (const TypeCodeRole* role : CarvedRoles()) {
    SCOPED_TRACE(std::string(FormatOf(role->code)->name) + ", code " + std::to_string(role->code));
    const std::vector<uint8_t> start = StartOf(*role);
    // The start is the code's own, so only the taken sector stops the carver.
    ASSERT_EQ(ClassifySector(start.data(), RuleSet::Extended), role->code);
    CarverBench bench(ImageWith(12, {{1, start}}, 0xA5));
    bench.settings.typeMask = kTypeJpeg | kTypeBmp | kTypePng | kTypeRaw;
    bench.bitmap.MarkSector(1);
    bench.source->reads = 0;
    const CarveResult result = role->carve(bench.context, 1 * kS);
    EXPECT_EQ(result.refusal, Refusal::FirstSectorTaken);
    EXPECT_FALSE(result.Kept());
    EXPECT_EQ(MarkedSectors(bench), std::vector<int64_t>{1});
    EXPECT_EQ(bench.source->reads, 0);
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// The same starts with the sector free but unreadable, and with a sector
// that bears no signature: each refusal carries its own reason.
TEST(FormatTable, EveryCarverSaysWhyItRefusedAStart) {
  for (const TypeCodeRole* role : CarvedRoles()) {
    SCOPED_TRACE(std::string(FormatOf(role->code)->name) + ", code " + std::to_string(role->code));
    {
      CarverBench bench(ImageWith(12, {{1, StartOf(*role)}}, 0xA5), {1});
      EXPECT_EQ(role->carve(bench.context, 1 * kS).refusal, Refusal::Unreadable);
      EXPECT_TRUE(MarkedSectors(bench).empty());
    }
    // Noise rather than zeros: a zero-filled sector is a pack-less stream's
    // own break, and must not be what makes the MPEG walk stop.
    CarverBench bench(ImageWith(12, {}, 0xA5));
    const CarveResult result = role->carve(bench.context, 1 * kS);
    EXPECT_FALSE(result.Kept());
    EXPECT_NE(result.refusal, Refusal::FirstSectorTaken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// The classifier asks a format only about sectors whose first byte is among
// its lead bytes: every signature must then fail on any other first byte,
// or a sector would be answered differently than by asking every format.
TEST(FormatTable, LeadBytesNeverHideASignature) {
  for (const TypeCodeRole* role : AllRoles()) {
    std::vector<uint8_t> sector = StartOf(*role);
    for (int b = 0; b < 256; ++b) {
      sector[0] = static_cast<uint8_t>(b);
      FileTypeCode everyFormat = kNoType, provisional = kNoType;
      for (const FileFormat* format : AllFormats()) {
        const FileTypeCode code = format->recognise(sector.data());
        const bool led = format->leadBytes.empty() ||
                         format->leadBytes.find(static_cast<char>(b)) != std::string_view::npos;
        if (!led) {
          EXPECT_EQ(code, kNoType) << format->name << " takes first byte " << b;
        }
        if (code == kNoType || everyFormat != kNoType) continue;
        if (code == kNotAFile) {
          everyFormat = kNotAFile;
        } else if (!format->provisional) {
          everyFormat = code;
        } else if (provisional == kNoType) {
          provisional = code;
        }
      }
      if (everyFormat == kNotAFile) everyFormat = kNoType;
      if (everyFormat == kNoType) everyFormat = provisional;
      EXPECT_EQ(ClassifySector(sector.data(), RuleSet::Extended), everyFormat)
          << "code " << role->code << ", byte " << b;
    }
  }
}

std::string ReadReadme() {
  std::ifstream in(std::string(SNAPSALVAGE_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's table of what comes back under which name lists exactly the
// extensions the formats give their files.
TEST(FormatTable, ReadmeListsEveryExtension) {
  const std::string readme = ReadReadme();
  ASSERT_FALSE(readme.empty());
  const size_t table = readme.find("| Found | Extension |");
  ASSERT_NE(table, std::string::npos);
  const size_t end = readme.find("\n\n", table);
  const std::string rows = readme.substr(table, end - table);
  std::set<std::string> listed;
  const std::regex extension("`(\\.[A-Z0-9]+)`");
  for (auto it = std::sregex_iterator(rows.begin(), rows.end(), extension);
       it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1]);
  std::set<std::string> given;
  for (const FileFormat* format : AllFormats())
    for (const char* ext : format->extensions) given.insert(ext);
  EXPECT_EQ(listed, given);
}

// What the README's checklist says a format touches is all it needs: its
// carver file with a header beside it, a test file of its name, and (checked
// above) a sample for each code and its extensions in the README's table.
TEST(FormatTable, EveryFormatTouchesWhatTheReadmeLists) {
  const std::string readme = ReadReadme();
  const size_t checklist = readme.find("### Adding a format");
  ASSERT_NE(checklist, std::string::npos);
  const std::string steps = readme.substr(checklist, readme.find("\n## ", checklist) - checklist);
  for (const char* path : {"scan/file_type_code.h", "carvers/format_table.cpp",
                           "tests/NAME_test.cpp", "extension table"}) {
    EXPECT_NE(steps.find(path), std::string::npos) << path;
  }
  const std::filesystem::path source(SNAPSALVAGE_SOURCE_DIR);
  std::set<std::string> testFiles;
  for (const auto& entry : std::filesystem::directory_iterator(source / "tests"))
    testFiles.insert(entry.path().filename().string());
  for (const FileFormat* format : AllFormats()) {
    SCOPED_TRACE(format->name);
    const std::string definedIn = format->definedIn;
    const size_t carvers = definedIn.rfind("carvers/");
    ASSERT_NE(carvers, std::string::npos) << definedIn;
    const std::filesystem::path file = source / definedIn.substr(carvers);
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(file).replace_extension(".h")));
    if (format->extensions.empty()) continue;  // recognised only: nothing of its own to test
    const std::string name = file.stem().string();
    EXPECT_TRUE(std::any_of(testFiles.begin(), testFiles.end(),
                            [&](const std::string& test) {
                              return test.starts_with(name + "_") && test.ends_with("_test.cpp");
                            }))
        << "no tests/" << name << "_test.cpp";
  }
}

}  // namespace
}  // namespace snapsalvage
