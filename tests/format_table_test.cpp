// The table of formats against the classifier, the carvers, the type boxes
// and the README: what the program knows of a format stands in one place.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "settings/type_choices.h"
#include "source/byte_order.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::ImageWith;
using testing::MarkedSectors;

constexpr int64_t kS = 512;

void Put(std::vector<uint8_t>& s, size_t at, const char* text) {
  std::memcpy(s.data() + at, text, std::strlen(text));
}

// The first sector of a file of every carved type code: its signature, and
// the few bytes the classifier reads beyond it.
std::vector<uint8_t> StartOf(FileTypeCode code) {
  std::vector<uint8_t> s(kS, 0x20);
  const auto bytes = [&](std::initializer_list<uint8_t> list, size_t at = 0) {
    std::copy(list.begin(), list.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const auto riff = [&](const char* form) {
    Put(s, 0, "RIFF");
    Put(s, 8, form);
  };
  const auto ftyp = [&](const char* brand) {
    bytes({0, 0, 0, 0x18});
    Put(s, 4, "ftyp");
    Put(s, 8, brand);
  };
  const auto zip = [&](const char* name) {
    bytes({0x50, 0x4B, 0x03, 0x04});
    Put(s, 30, name);
  };
  constexpr uint8_t kAsfHeader[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  constexpr uint8_t kFileProperties[] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  switch (code) {
    case JpegApp:
      bytes({0xFF, 0xD8, 0xFF, 0xE1});
      break;
    case JpegOther:
      bytes({0xFF, 0xD8, 0xFF, 0xDB});
      break;
    case Bmp:
      Put(s, 0, "BM");
      bytes({0, 0, 0, 0}, 6);
      break;
    case Png:
      bytes({0x89, 'P', 'N', 'G'});
      break;
    case TiffRaw:
      bytes({'I', 'I', 0x2A, 0x00});
      break;
    case X3f:
      Put(s, 0, "FOVb");
      break;
    case Raf:
      Put(s, 0, "FUJIFILMCCD-RAW ");
      break;
    case RiffAvi:
      riff("AVI ");
      break;
    case RiffWave:
      riff("WAVE");
      break;
    case RiffAcon:
      riff("ACON");
      break;
    case RiffCdxa:
      riff("CDXA");
      break;
    case CorelRiff:
      riff("CDR9");
      break;
    case IsoMp4:
      ftyp("mp42");
      break;
    case Iso3gp:
      ftyp("3gp4");
      break;
    case IsoOther:
      ftyp("qt  ");
      break;
    case AsfFileProps:
      std::memcpy(s.data(), kAsfHeader, 16);
      std::memcpy(s.data() + 30, kFileProperties, 16);
      break;
    case AsfOther:
      std::memcpy(s.data(), kAsfHeader, 16);
      break;
    // A pack header whose clock reads zero, every marker bit set.
    case Mpeg1PsStart:
      bytes({0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01});
      break;
    case Mpeg2PsStart:
      bytes({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8});
      break;
    // A navigation pack whose clock reads 1: the pack header, the system
    // header and the PCI packet.
    case DvdNavPack:
      bytes({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x0C, 0x01, 0x01, 0x89, 0xC3, 0xF8});
      bytes({0x00, 0x00, 0x01, 0xBB, 0x00, 0x12}, 14);
      bytes({0x00, 0x00, 0x01, 0xBF, 0x03, 0xD4, 0x00}, 38);
      break;
    // A PAT's first section, two more packets after it; with a 4-byte
    // arrival clock before each.
    case MpegTsPat:
      bytes({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0});
      bytes({0x47}, 188);
      bytes({0x47}, 376);
      break;
    case M2tsPat:
      bytes({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0}, 4);
      bytes({0x47}, 196);
      bytes({0x47}, 388);
      break;
    case OleCompound:
      bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
      break;
    case Zip:
      zip("photo.jpg");
      break;
    case CorelZip:
      zip("content/riffData.cdr");
      break;
    case Ooxml:
      zip("[Content_Types].xml");
      break;
    case Rar:
      bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00});
      break;
    case Cab:
      Put(s, 0, "MSCF");
      break;
    case SevenZip:
      bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x03});
      break;
    case Pdf:
      Put(s, 0, "%PDF-1.4");
      break;
    case Gif89a:
      Put(s, 0, "GIF89a");
      break;
    case Gif87a:
      Put(s, 0, "GIF87a");
      break;
    case RiffWebp:
      riff("WEBP");
      break;
    case Heif:
      ftyp("heic");
      break;
    case CanonCr3:
      ftyp("crx ");
      break;
    case Gzip:
      bytes({0x1F, 0x8B, 0x08, 0x00});
      break;
    case Sqlite3:
      Put(s, 0, "SQLite format 3");
      break;
    case Rar5:
      bytes({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00});
      break;
    case SevenZipAnyVersion:
      bytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04});
      break;
    case Matroska:  // an EBML header naming its DocType
      bytes({0x1A, 0x45, 0xDF, 0xA3, 0x87, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'});
      break;
    case Flac:  // STREAMINFO's block header follows
      Put(s, 0, "fLaC");
      bytes({0x80, 0, 0, 34}, 4);
      break;
    case Ogg:  // a stream's first page: version 0, BOS, page number 0
      Put(s, 0, "OggS");
      bytes({0, 0x02}, 4);
      bytes({0, 0, 0, 0}, 18);
      break;
    case Id3Audio:  // an ID3v2.4 tag's header, the tag empty
      Put(s, 0, "ID3");
      bytes({4, 0, 0, 0, 0, 0, 0}, 3);
      break;
    case Mp3Frame:  // two MPEG-1 layer III frames of 128 kbit/s at 44.1 kHz
      bytes({0xFF, 0xFB, 0x90, 0x64});
      bytes({0xFF, 0xFB, 0x90, 0x64}, 417);
      break;
    default:
      ADD_FAILURE() << "no start sector for code " << code;
      break;
  }
  return s;
}

std::vector<const TypeCodeRole*> CarvedRoles() {
  std::vector<const TypeCodeRole*> roles;
  for (const FileFormat* format : AllFormats())
    for (const TypeCodeRole& role : format->codes)
      if (role.carve) roles.push_back(&role);
  return roles;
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
    const std::vector<uint8_t> start = StartOf(role->code);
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
      CarverBench bench(ImageWith(12, {{1, StartOf(role->code)}}, 0xA5), {1});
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
  for (const TypeCodeRole* role : CarvedRoles()) {
    std::vector<uint8_t> sector = StartOf(role->code);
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

}  // namespace
}  // namespace snapsalvage
