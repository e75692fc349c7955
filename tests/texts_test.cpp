#include "texts/ui_text_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texts/cli_texts.h"
#include "texts/status_texts.h"
#include "texts/version.h"

namespace snapsalvage {
namespace {

// u8 literals are UTF-8 whatever the compiler's execution charset, so these
// comparisons also pin the tables' storage encoding.
std::string Utf8(const char8_t* text) {
  return reinterpret_cast<const char*>(text);
}

struct Language {
  const char* name;
  const UiTextTable* table;
};
// A table's text of a named slot, read from the table itself rather than
// through the language chosen for the process.
const char* At(const UiTextTable& table, UiSlot slot) {
  return table.slot[static_cast<int>(slot)];
}

const Language kLanguages[] = {
    {"English", &kEnglishTexts},
    {"Simplified", &kSimplifiedChineseTexts},
    {"Traditional", &kTraditionalChineseTexts},
};

TEST(LanguageFromLocaleTest, FirstNonEmptyVariableDecides) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    UiLanguage expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, UiLanguage::English},
      {"", "", "", UiLanguage::English},
      {nullptr, nullptr, "zh_CN", UiLanguage::SimplifiedChinese},
      {nullptr, nullptr, "zh_CN.UTF-8", UiLanguage::SimplifiedChinese},
      {nullptr, nullptr, "zh_CN.GB18030", UiLanguage::SimplifiedChinese},
      {nullptr, nullptr, "zh_SG.UTF-8", UiLanguage::SimplifiedChinese},
      {nullptr, nullptr, "zh_CN@pinyin", UiLanguage::SimplifiedChinese},
      {nullptr, nullptr, "zh_TW.UTF-8", UiLanguage::TraditionalChinese},
      {nullptr, nullptr, "zh_TW.Big5", UiLanguage::TraditionalChinese},
      {nullptr, nullptr, "zh_HK.UTF-8", UiLanguage::TraditionalChinese},
      {nullptr, nullptr, "zh_MO", UiLanguage::TraditionalChinese},
      {nullptr, nullptr, "C", UiLanguage::English},
      {nullptr, nullptr, "POSIX", UiLanguage::English},
      {nullptr, nullptr, "C.UTF-8", UiLanguage::English},
      {nullptr, nullptr, "zh", UiLanguage::English},
      {nullptr, nullptr, "zh_CNX", UiLanguage::English},
      {nullptr, nullptr, "en_US.UTF-8", UiLanguage::English},
      {nullptr, nullptr, "ja_JP.UTF-8", UiLanguage::English},
      // Precedence: LC_ALL over LC_MESSAGES over LANG; empty counts as unset.
      {"en_US.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", UiLanguage::English},
      {"C", nullptr, "zh_CN.UTF-8", UiLanguage::English},
      {"zh_HK.UTF-8", nullptr, "zh_CN.UTF-8", UiLanguage::TraditionalChinese},
      {"", "zh_TW.UTF-8", "zh_CN.UTF-8", UiLanguage::TraditionalChinese},
      {nullptr, "", "zh_CN.GBK", UiLanguage::SimplifiedChinese},
      {nullptr, "en_GB.UTF-8", "zh_CN.UTF-8", UiLanguage::English},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "(unset)") +
                 " LC_MESSAGES=" + (c.lcMessages ? c.lcMessages : "(unset)") +
                 " LANG=" + (c.lang ? c.lang : "(unset)"));
    EXPECT_EQ(LanguageFromLocale(c.lcAll, c.lcMessages, c.lang), c.expected);
  }
}

TEST(UiTextTableTest, EverySlotHoldsAStringAndOnlyTheEmptySlotsMatch) {
  for (int slot = 0; slot < kUiTextSlotCount; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    for (const Language& language : kLanguages) {
      ASSERT_NE(language.table->slot[slot], nullptr) << language.name;
    }
    // A Chinese slot that is empty where the English one has text is a
    // forgotten translation, and the reverse a stray one.
    const bool englishEmpty = *kEnglishTexts.slot[slot] == '\0';
    EXPECT_EQ(*kSimplifiedChineseTexts.slot[slot] == '\0', englishEmpty);
    EXPECT_EQ(*kTraditionalChineseTexts.slot[slot] == '\0', englishEmpty);
  }
  for (UiSlot slot : {UiSlot::None, UiSlot::Blank10, UiSlot::Blank28, UiSlot::Blank61}) {
    for (const Language& language : kLanguages) {
      EXPECT_STREQ(At(*language.table, slot), "")
          << language.name << " slot " << static_cast<int>(slot);
    }
  }
}

TEST(UiTextTableTest, TellingTextsAreExact) {
  EXPECT_STREQ(At(kEnglishTexts, UiSlot::DriveOpenFailed), "Failed to open drive!");
  EXPECT_STREQ(At(kEnglishTexts, UiSlot::OutputOnSource), "Dest folder can't be on source drive!");
  EXPECT_STREQ(At(kEnglishTexts, UiSlot::Scanned), "Scaned: ");
  EXPECT_STREQ(At(kEnglishTexts, UiSlot::DataFileBroken),
               "The file \"Snapsalvage.dll\" error, program breaked!");
  EXPECT_STREQ(At(kEnglishTexts, UiSlot::SourceName), "Source:");

  EXPECT_EQ(At(kSimplifiedChineseTexts, UiSlot::DriveOpenFailed), Utf8(u8"打开分区失败!"));
  EXPECT_EQ(At(kSimplifiedChineseTexts, UiSlot::OutputOnSource),
            Utf8(u8"恢复文件保存的路径不得在源文件同一分区!"));
  EXPECT_EQ(At(kSimplifiedChineseTexts, UiSlot::DataFileBroken),
            Utf8(u8"文件\"Snapsalvage.dll\"错误, 程序中止运行!"));
  EXPECT_EQ(At(kSimplifiedChineseTexts, UiSlot::DeletePartialImage),
            Utf8(u8"备份未完成，是否删除目标文件?"));
  EXPECT_EQ(At(kSimplifiedChineseTexts, UiSlot::SourceName), Utf8(u8"源盘: "));

  EXPECT_EQ(At(kTraditionalChineseTexts, UiSlot::DriveOpenFailed), Utf8(u8"打開分區失敗!"));
  EXPECT_EQ(At(kTraditionalChineseTexts, UiSlot::OutputOnSource),
            Utf8(u8"恢復文件保存的路徑不得在源文件同一分區!"));
  EXPECT_EQ(At(kTraditionalChineseTexts, UiSlot::DataFileBroken),
            Utf8(u8"文件\"Snapsalvage.dll\"錯誤, 程序中止運行!"));
  EXPECT_EQ(At(kTraditionalChineseTexts, UiSlot::DeletePartialImage),
            Utf8(u8"備份未完成，是否刪除目標文件?"));
  EXPECT_EQ(At(kTraditionalChineseTexts, UiSlot::SourceName), Utf8(u8"源盤:"));

  // The Chinese help line has a sixth step the English one lacks.
  EXPECT_TRUE(std::string_view(At(kSimplifiedChineseTexts, UiSlot::SimpleSteps))
                  .ends_with(Utf8(u8"6. 查看文件夹.")));
  EXPECT_TRUE(std::string_view(At(kTraditionalChineseTexts, UiSlot::SimpleSteps))
                  .ends_with(Utf8(u8"6. 查看資料夾.")));
  EXPECT_EQ(std::string_view(At(kEnglishTexts, UiSlot::SimpleSteps)).find("6."),
            std::string_view::npos);

  // The caption and the version slot carry the one release number.
  for (const Language& language : kLanguages) {
    EXPECT_STREQ(At(*language.table, UiSlot::ProgramTitle),
                 "Quarvel Snapsalvage " SNAPSALVAGE_VERSION)
        << language.name;
    EXPECT_STREQ(At(*language.table, UiSlot::VersionNumber), SNAPSALVAGE_VERSION) << language.name;
  }
  EXPECT_STREQ(FontNameFor(UiLanguage::English), "Tahoma");
  EXPECT_EQ(FontNameFor(UiLanguage::SimplifiedChinese), Utf8(u8"宋体"));
  EXPECT_EQ(FontNameFor(UiLanguage::TraditionalChinese), Utf8(u8"細明體"));
}

// A number or name is appended to these texts directly, so losing the blank
// would glue it onto the label.
TEST(UiTextTableTest, TextsFollowedByANumberEndInABlankInEveryLanguage) {
  auto endsInBlank = [](const char* text) { return std::string_view(text).ends_with(' '); };
  for (UiSlot slot :
       {UiSlot::TotalSectors, UiSlot::RescueSuccesses, UiSlot::Scanned, UiSlot::RescuedFiles,
        UiSlot::ProgressSector, UiSlot::BackupPercent, UiSlot::ErrorCount, UiSlot::SearchSector,
        UiSlot::SearchPercent, UiSlot::SearchFound, UiSlot::RescueProgress}) {
    EXPECT_TRUE(endsInBlank(At(kEnglishTexts, slot))) << "English slot " << static_cast<int>(slot);
  }
  for (int slot = 0; slot < kUiTextSlotCount; ++slot) {
    if (!endsInBlank(kEnglishTexts.slot[slot])) continue;
    EXPECT_TRUE(endsInBlank(kSimplifiedChineseTexts.slot[slot])) << "Simplified slot " << slot;
    EXPECT_TRUE(endsInBlank(kTraditionalChineseTexts.slot[slot])) << "Traditional slot " << slot;
  }
}

// The printf conversions of a format, in order ("%%" is none).
std::vector<std::string> Conversions(const char* format) {
  std::vector<std::string> found;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    const char* end = p + 1;
    const std::string_view conversionLetters = "diouxXeEfFgGcspn%";
    while (*end && conversionLetters.find(*end) == std::string_view::npos) ++end;
    if (*end != '%') found.emplace_back(p, end + 1 - p);
    p = *end ? end : end - 1;
  }
  return found;
}

// The command line passes its values to these formats through printf, which
// trusts the format: a text whose conversions drift from what the caller
// hands over reads the wrong value or crashes.
TEST(CliTextsTest, FormatsTakeWhatTheirCallersPass) {
  using V = std::vector<std::string>;
  const std::pair<CliText, V> formats[] = {
      {CliText::UnknownCommand, {"%s"}},
      {CliText::WrongArgumentCount, {"%s"}},
      {CliText::UnknownOption, {"%s"}},
      {CliText::OptionNeedsValue, {"%s"}},
      {CliText::UnknownType, {"%s", "%s"}},
      {CliText::UnknownReason, {"%s"}},
      {CliText::UnknownFileSystem, {"%s"}},
      {CliText::UnknownClusterSize, {"%s"}},
      {CliText::GeometryLine, {"%s", "%s", "%u", "%u", "%d", "%lld"}},
      {CliText::ScanCounts, {"%zu", "%d", "%d", "%u"}},
      {CliText::ReportWritten, {"%s", "%s", "%s", "%s"}},
      {CliText::BackupTargetExists, {"%s", "%s"}},
      {CliText::DeletePartialImage, {"%s", "%s"}},
      {CliText::RefusalLine, {"%s", "%lld", "%s"}},
      {CliText::RefusalCount, {"%lld", "%s"}},
      {CliText::PartitionTableLine, {"%s", "%u"}},
      {CliText::PartitionLine, {"%d", "%lld", "%lld", "%.1f", "%s", "%s"}},
      {CliText::BadPartitionNumber, {"%s"}},
      {CliText::NoSuchPartition, {"%s", "%d", "%s"}},
      {CliText::NoPartitionTable, {"%s"}},
      {CliText::OutsidePartition, {"%d", "%lld", "%lld"}},
      {CliText::StorageUnknownForce, {"%s"}},
      {CliText::OptionNotForCommand, {"%s", "%s"}},
      {CliText::PartitionPastDiskEnd, {"%lld"}},
  };
  std::vector<bool> isFormat(static_cast<size_t>(CliText::kCount));
  for (const auto& [text, conversions] : formats) {
    EXPECT_EQ(Conversions(CliMessage(text)), conversions) << CliMessage(text);
    isFormat[static_cast<size_t>(text)] = true;
  }
  // A text left out of the table above takes no value, so none escapes it.
  for (int i = 0; i < static_cast<int>(CliText::kCount); ++i) {
    const char* message = CliMessage(static_cast<CliText>(i));
    EXPECT_NE(*message, '\0') << "text " << i;
    if (!isFormat[i]) {
      EXPECT_EQ(std::string_view(message).find('%'), std::string_view::npos) << message;
    }
  }
  EXPECT_STREQ(CliMessage(CliText::kCount), "");
}

TEST(CliTextsTest, FormattedMessagesKeepLongValuesWhole) {
  const std::string path = "/media/card/" + std::string(5000, 'x') + "/";
  EXPECT_EQ(FormatCliMessage(CliText::ReportWritten, path.c_str(), "a.xml", path.c_str(), "a.csv"),
            "report: " + path + "a.xml, " + path + "a.csv");
  EXPECT_EQ(FormatCliMessage(CliText::GeometryLine, "active", "exFAT", 4096u, 64u, -1,
                             static_cast<long long>(INT64_MAX)),
            "active: exFAT, 4096 bytes per sector, 64 sectors per cluster, cluster phase -1, "
            "last sector 9223372036854775807");
  // A value is data, never a format of its own.
  EXPECT_EQ(FormatCliMessage(CliText::UnknownOption, "--%s%n"), "unknown option '--%s%n'");
}

// Sets or clears the locale variables for one test and puts them back after,
// so the other tests see the environment they started with.
class LocaleEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* value = std::getenv(kNames[i]);
      if (value) saved_[i] = value;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
    dllInitFace("/usr/bin/snapsalvage");
  }
  static void UseLocale(const char* lang) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", lang, 1);
  }

  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[3];
};

TEST_F(LocaleEnvironmentTest, InitFaceSwitchesTableFontAndUiText) {
  struct Case {
    const char* lang;
    const UiTextTable* table;
    std::string font;
  };
  const Case cases[] = {
      {"zh_CN.UTF-8", &kSimplifiedChineseTexts, Utf8(u8"宋体")},
      {"zh_TW.UTF-8", &kTraditionalChineseTexts, Utf8(u8"細明體")},
      {"C", &kEnglishTexts, "Tahoma"},
      {"zh_SG.UTF-8", &kSimplifiedChineseTexts, Utf8(u8"宋体")},
      {"zh_HK.UTF-8", &kTraditionalChineseTexts, Utf8(u8"細明體")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    UseLocale(c.lang);
    dllInitFace("/usr/bin/snapsalvage");
    const UiTextTable* table = nullptr;
    const char* font = nullptr;
    dllGetFace(&table, &font);
    EXPECT_EQ(table, c.table);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font, c.font);
    EXPECT_EQ(UiText(UiSlot::ErrorCaption), At(*c.table, UiSlot::ErrorCaption));
    EXPECT_EQ(UiText(UiSlot::ViewFolderButton), c.table->slot[kUiTextSlotCount - 1]);
    // A number cast in from outside the names still gets no text past either end.
    EXPECT_STREQ(UiText(static_cast<UiSlot>(-1)), "");
    EXPECT_STREQ(UiText(UiSlot::kCount), "");
  }
}

TEST_F(LocaleEnvironmentTest, LanguageStaysFixedUntilInitFaceRunsAgain) {
  UseLocale("zh_TW.UTF-8");
  dllInitFace(nullptr);
  UseLocale("en_US.UTF-8");
  EXPECT_EQ(UiText(UiSlot::ErrorCaption), Utf8(u8"錯誤"));
  dllInitFace(nullptr);
  EXPECT_STREQ(UiText(UiSlot::ErrorCaption), "Error");
}

// The first UiText of a process without dllInitFace must read the
// environment itself; a fresh process is the only place that state exists.
TEST_F(LocaleEnvironmentTest, UiTextWithoutInitFaceUsesTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UseLocale("zh_CN.UTF-8");
        std::exit(UiText(UiSlot::ErrorCaption) == Utf8(u8"错误") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace snapsalvage

namespace snapsalvage {
namespace {

// Whether UTF-8 text holds a character of the CJK blocks (U+2E80 on).
bool HoldsCjk(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead >= 0xE2 && lead <= 0xEF && (lead > 0xE2 || static_cast<uint8_t>(text[i + 1]) >= 0xBA))
      return true;
  }
  return false;
}

// A user who cannot read the other language is never shown it: no Chinese
// in the English texts, and every status text translated in the Chinese ones.
TEST_F(LocaleEnvironmentTest, EachLanguageSpeaksOnlyItself) {
  UseLocale("C");
  dllInitFace("");
  std::vector<std::string> english;
  for (int i = 0; i < static_cast<int>(StatusText::kCount); ++i) {
    const char* text = StatusMessage(static_cast<StatusText>(i));
    EXPECT_FALSE(HoldsCjk(text)) << text;
    english.emplace_back(text);
  }
  for (int slot = 0; slot < kUiTextSlotCount; ++slot)
    EXPECT_FALSE(HoldsCjk(UiText(static_cast<UiSlot>(slot)))) << slot;
  for (const char* lang : {"zh_CN.UTF-8", "zh_TW.UTF-8"}) {
    SCOPED_TRACE(lang);
    UseLocale(lang);
    dllInitFace("");
    for (int i = 0; i < static_cast<int>(StatusText::kCount); ++i) {
      const std::string text = StatusMessage(static_cast<StatusText>(i));
      EXPECT_TRUE(HoldsCjk(text)) << text;
      EXPECT_NE(text, english[static_cast<size_t>(i)]);
    }
  }
}

}  // namespace
}  // namespace snapsalvage
