/*
 * Tests parsing EXIF date text into a day count, reading a JPEG's shooting time from its first
 * APP1 segment in either byte order, and filtering shooting times by a date range and the undated
 * setting.
 */
#include "carvers/images/exif.h"

#include <gtest/gtest.h>

#include "scan/date_time.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::MakeJpeg;

TEST(ParseExifDateTime, TableOfTexts) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Either ':' or '-' separates the date; rejected are all zeros, blanks, an extra trailing digit,
  // years before 1900, hour 24, April 31 and February 29 of 2009 and 1900, since 1900 is a century
  // year not divisible by 400, while 2000 is.
  const Case cases[] = {
      {"2008:12:24 18:30:05", true},   {"2008-12-24 18:30:05", true},
      {"0000:00:00 00:00:00", false},  {"                   ", false},
      {"2009:02:29 10:00:00", false},  {"2008:02:29 10:00:00", true},
      {"2008:12:24 18:30:055", false}, {"1899:12:31 00:00:00", false},
      {"2008:12:24 24:00:00", false},  {"2008:04:31 10:00:00", false},
      {"2000:02:29 00:00:00", true},   {"1900:02:29 00:00:00", false},
  };
  for (const Case& c : cases) {
    double value = 0;
    EXPECT_EQ(ParseExifDateTime(c.text, value), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(value, -1.0) << c.text;
    }
  }
  double value = 0;
  ASSERT_TRUE(ParseExifDateTime("2008:12:24 18:30:05", value));
  // The value is days since 1899-12-30 plus the fraction of the day: 18:30:05 is 66605 seconds,
  // about 0.7709 of 86400.
  EXPECT_DOUBLE_EQ(value, EncodeDate(2008, 12, 24) + (18 * 3600 + 30 * 60 + 5) / 86400.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1990, 1, 1), 32874.0);
}

TEST(ReadExifShootingTime, BothByteOrdersAfterAJfifSegment) {
  for (const bool bigEndian : {false, true}) {
    const auto jpeg = MakeJpeg(32, 32, "2008:12:24 18:30:05", bigEndian);
    ASSERT_EQ(jpeg[3], 0xE0);  // JFIF APP0 comes first and is skipped by its length
    double value = 0;
    std::string text;
    EXPECT_TRUE(ReadExifShootingTime(jpeg, value, text)) << bigEndian;
    EXPECT_EQ(text, "2008:12:24 18:30:05");
    EXPECT_DOUBLE_EQ(value, EncodeDateTime(2008, 12, 24, 18, 30, 5));
  }
}

TEST(ReadExifShootingTime, NoTimeWithoutExifOrWhenTruncated) {
  double value = 0;
  std::string text;
  const auto plain = MakeJpeg(32, 32);
  EXPECT_FALSE(ReadExifShootingTime(plain, value, text));
  EXPECT_EQ(value, -1.0);
  const auto dated = MakeJpeg(32, 32, "2008:12:24 18:30:05");
  // Every truncation ends the search quietly, never past the stream's end.
  for (size_t cut = 0; cut < 140; ++cut) {
    std::span<const uint8_t> head(dated.data(), cut);
    // The result is ignored; only staying inside the shortened span is tested.
    ReadExifShootingTime(head, value, text);
  }
  // Only the first APP1 counts: an XMP APP1 before the EXIF one hides it.
  std::vector<uint8_t> xmpFirst = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08,
                                   'h',  't',  't',  'p',  ':',  '/'};
  // Skipping the copy's first two bytes drops its SOI, so the stream runs on after the injected
  // segment, whose length 8 covers its two length bytes and the six bytes "http:/".
  xmpFirst.insert(xmpFirst.end(), dated.begin() + 2, dated.end());
  EXPECT_FALSE(ReadExifShootingTime(xmpFirst, value, text));
}

TEST(DateFilter, RangesAndUndatedPhotos) {
  ScanSettings s;
  s.dateFrom = EncodeDate(2010, 5, 1);
  s.dateTo = EncodeDate(2010, 5, 31);
  s.includeUndated = false;
  // The upper limit is inclusive through the last second of the dateTo day.
  EXPECT_TRUE(AcceptShootingTime(s, EncodeDateTime(2010, 5, 31, 23, 59, 59)));
  EXPECT_FALSE(AcceptShootingTime(s, EncodeDateTime(2010, 6, 1, 0, 0, 0)));
  EXPECT_FALSE(AcceptShootingTime(s, EncodeDateTime(2010, 4, 30, 23, 59, 59)));
  EXPECT_FALSE(AcceptShootingTime(s, -1.0));
  s.includeUndated = true;
  EXPECT_TRUE(AcceptShootingTime(s, -1.0));
  // No lower limit: photos without time pass even with the box clear.
  s.dateFrom = -1.0;
  s.dateTo = 99999.0;
  s.includeUndated = false;
  EXPECT_TRUE(AcceptShootingTime(s, -1.0));
  // A date in 2150 lies about 91 thousand days on, still below the 99999 limit.
  EXPECT_TRUE(AcceptShootingTime(s, EncodeDate(2150, 1, 1)));
}

}  // namespace
}  // namespace snapsalvage
