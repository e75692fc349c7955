#include "texts/ui_text_table.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace snapsalvage {

namespace {

// True when the locale name is `territory` alone or followed by a codeset
// (".UTF-8") or modifier ("@..."); "zh_CNX" names another locale.
bool NamesTerritory(std::string_view locale, std::string_view territory) {
  if (!locale.starts_with(territory)) return false;
  return locale.size() == territory.size() || locale[territory.size()] == '.' ||
         locale[territory.size()] == '@';
}

// -1 until a language is chosen; afterwards the UiLanguage value.
std::atomic<int> chosenLanguage{-1};

UiLanguage ChosenLanguage() {
  int language = chosenLanguage.load();
  if (language < 0) {
    // Two threads racing here read the same environment; the first store wins
    // so every caller sees one language for the run.
    int fresh = static_cast<int>(LanguageFromEnvironment());
    chosenLanguage.compare_exchange_strong(language, fresh);
    language = chosenLanguage.load();
  }
  return static_cast<UiLanguage>(language);
}

}  // namespace

UiLanguage LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  std::string_view locale;
  for (const char* candidate : {lcAll, lcMessages, lang}) {
    if (candidate && *candidate) {
      locale = candidate;
      break;
    }
  }
  for (std::string_view territory : {"zh_CN", "zh_SG"}) {
    if (NamesTerritory(locale, territory)) return UiLanguage::SimplifiedChinese;
  }
  for (std::string_view territory : {"zh_TW", "zh_HK", "zh_MO"}) {
    if (NamesTerritory(locale, territory)) return UiLanguage::TraditionalChinese;
  }
  return UiLanguage::English;
}

UiLanguage LanguageFromEnvironment() {
  return LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

const UiTextTable& TextTableFor(UiLanguage language) {
  switch (language) {
    case UiLanguage::SimplifiedChinese:
      return kSimplifiedChineseTexts;
    case UiLanguage::TraditionalChinese:
      return kTraditionalChineseTexts;
    case UiLanguage::English:
      break;
  }
  return kEnglishTexts;
}

const char* FontNameFor(UiLanguage language) {
  switch (language) {
    case UiLanguage::SimplifiedChinese:
      return "宋体";
    case UiLanguage::TraditionalChinese:
      return "細明體";
    case UiLanguage::English:
      break;
  }
  return "Tahoma";
}

void dllInitFace(const char* /*executablePath*/) {
  chosenLanguage.store(static_cast<int>(LanguageFromEnvironment()));
}

void dllGetFace(const UiTextTable** table, const char** fontName) {
  const UiLanguage language = ChosenLanguage();
  if (table) *table = &TextTableFor(language);
  if (fontName) *fontName = FontNameFor(language);
}

UiLanguage CurrentUiLanguage() {
  return ChosenLanguage();
}

const char* UiText(UiSlot slot) {
  const int index = static_cast<int>(slot);
  if (index < 0 || index >= kUiTextSlotCount) return "";
  return TextTableFor(ChosenLanguage()).slot[index];
}

}  // namespace snapsalvage
