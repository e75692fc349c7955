/*
 * Tests for reading NUL-ended strings from a stream, for parsing a zlib-packed data file whose
 * twenty-first string carries settings as lines, for reading an integer from an ini file's first
 * line, and for finding the data folder, helper programs and default output folder beside the
 * executable or under an install prefix.
 */
#include "settings/data_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "tests/test_support.h"

namespace snapsalvage {
namespace {

// Sizes the buffer with compressBound, lets compress write its real length back through size, then
// trims the vector to that length.
std::vector<uint8_t> Pack(const std::string& content) {
  uLongf size = compressBound(content.size());
  std::vector<uint8_t> packed(size);
  compress(packed.data(), &size, reinterpret_cast<const Bytef*>(content.data()), content.size());
  packed.resize(size);
  return packed;
}

// Builds twenty NUL-ended strings, the first emptyOnes of them empty and the rest "anything", then
// text as the twenty-first; Strings(3, x) gives three lone NULs, seventeen "anything\0" and then
// x\0.
std::string Strings(int emptyOnes, const std::string& text) {
  std::string content;
  for (int i = 0; i < 20; ++i)
    content += i < emptyOnes ? std::string(1, '\0') : "anything" + std::string(1, '\0');
  return content + text + std::string(1, '\0');
}

TEST(ReadNulString, EmptyStringsAndTheStreamEnd) {
  MemoryStream stream;
  const std::string bytes("ab\0\0cd", 6);
  stream.bytes.assign(bytes.begin(), bytes.end());
  // Each read consumes the terminating NUL too, so after "ab" the position is 3, one past the NUL;
  // the next read meets a NUL at once and returns an empty string.
  EXPECT_EQ(ReadNulString(stream), "ab");
  EXPECT_EQ(stream.position, 3u);
  EXPECT_EQ(ReadNulString(stream), "");
  EXPECT_EQ(stream.position, 4u);
  EXPECT_EQ(ReadNulString(stream), "cd");  // cut by the end
  EXPECT_EQ(ReadNulString(stream), "");
}

TEST(ParseDataFile, TheTwentyFirstStringCarriesFourLines) {
  DataFileValues values;
  ASSERT_TRUE(
      ParseDataFile(Pack(Strings(20, "  Prefix \r\nunused\rStatus text\n\tLink\t")), values));
  EXPECT_EQ(values.captionPrefix, "Prefix");
  EXPECT_EQ(values.statusText, "Status text");
  EXPECT_EQ(values.linkTarget, "Link");
  // Four empty lines still parse, so an empty prefix is valid.
  ASSERT_TRUE(ParseDataFile(Pack(Strings(3, "\r\n\r\n\r\n\r\n")), values));
  EXPECT_EQ(values.captionPrefix, "");

  // Three lines, fewer than twenty-one strings, a cut zlib stream or bytes that are not zlib at
  // all each make parsing fail.
  EXPECT_FALSE(ParseDataFile(Pack(Strings(0, "one\r\ntwo\r\nthree")), values));
  EXPECT_FALSE(ParseDataFile(Pack(std::string("only\0a few\0strings\0", 19)), values));
  std::vector<uint8_t> truncated = Pack(Strings(0, "a\r\nb\r\nc\r\nd"));
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(ParseDataFile(truncated, values));
  EXPECT_FALSE(ParseDataFile({'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}, values));
  EXPECT_FALSE(LoadDataFile("/nonexistent/Snapsalvage.dll", values));
}

TEST(ReadIniInteger, FirstLineOnly) {
  testing::TempFolder folder;
  const struct {
    const char* content;
    int32_t expected;
  } cases[] = {
      {"100000\r\n", 100000}, {" 307200 \nignored", 307200},
      {"12ab\n", -1},         {"", -1},
      {"\n5\n", -1},          {"-7", -7},
      {"99999999999", -1},
  };
  // Only the first line counts, trimmed; non-digits, an empty first line, an empty file and
  // 99999999999, which exceeds the int32 range, all give -1, while a minus sign is accepted.
  for (const auto& c : cases) {
    const std::string path = folder.Path() + "ThumbSiz.ini";
    const std::string text = c.content;
    testing::WriteWholeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(ReadIniInteger(path), c.expected) << c.content;
  }
  EXPECT_EQ(ReadIniInteger(folder.Path() + "missing.ini"), -1);
}

// An install lays out <prefix>/bin, <prefix>/share/snapsalvage and
// <prefix>/libexec/snapsalvage; the build tree keeps everything beside the
// executable, which wins when both hold a file.
TEST(InstalledLayout, BesideTheExecutableFirstThenThePrefix) {
  testing::TempFolder prefix;
  const std::string bin = prefix.Path() + "bin/";
  // These paths run through bin/.., which resolves only once bin exists, so the folders are
  // created in this order, parents first.
  const std::string share = prefix.Path() + "bin/../share/snapsalvage/";
  const std::string helpers = prefix.Path() + "bin/../libexec/snapsalvage/";
  for (const std::string& folder :
       {bin, prefix.Path() + "share/", share, prefix.Path() + "libexec/", helpers})
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
  const std::vector<uint8_t> bytes{'x'};

  // Nothing anywhere: the executable's folder, so that errors name it.
  EXPECT_EQ(DataFolderFor(bin), bin);
  EXPECT_EQ(HelperProgramPathFor(bin, "helper"), bin + "helper");
  EXPECT_EQ(DefaultOutputFolder(bin, "/home/u/Pictures"), bin);

  // Installed: found under the prefix, and rescued files go to Pictures.
  testing::WriteWholeFile(share + kDataFileName, bytes);
  testing::WriteWholeFile(helpers + "helper", bytes);
  EXPECT_EQ(DataFolderFor(bin), share);
  EXPECT_EQ(HelperProgramPathFor(bin, "helper"), helpers + "helper");
  EXPECT_EQ(DefaultOutputFolder(bin, "/home/u/Pictures"), "/home/u/Pictures/Snapsalvage rescued/");
  EXPECT_EQ(DefaultOutputFolder(bin, "/home/u/Pictures/"), "/home/u/Pictures/Snapsalvage rescued/");
  // Without a pictures folder the output falls back to the executable's folder even when
  // installed.
  EXPECT_EQ(DefaultOutputFolder(bin, ""), bin);

  // A copy of its own beside the executable wins over the install.
  testing::WriteWholeFile(bin + kDataFileName, bytes);
  testing::WriteWholeFile(bin + "helper", bytes);
  EXPECT_EQ(DataFolderFor(bin), bin);
  EXPECT_EQ(HelperProgramPathFor(bin, "helper"), bin + "helper");
  EXPECT_EQ(DefaultOutputFolder(bin, "/home/u/Pictures"), bin);
}

}  // namespace
}  // namespace snapsalvage
