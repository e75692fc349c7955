#pragma once

// Every caption and message the user sees comes from one of three tables of
// 84 texts, chosen once per process from the locale. Slot numbers never shift
// between languages; a slot without text holds "", never a null pointer.

#include "texts/ui_slot.h"

namespace snapsalvage {

inline constexpr int kUiTextSlotCount = 84;
static_assert(static_cast<int>(UiSlot::kCount) == kUiTextSlotCount, "every slot has a name");

struct UiTextTable {
  const char* slot[kUiTextSlotCount];
};

enum class UiLanguage { SimplifiedChinese, TraditionalChinese, English };

extern const UiTextTable kEnglishTexts;
extern const UiTextTable kSimplifiedChineseTexts;
extern const UiTextTable kTraditionalChineseTexts;

// The locale name decides: zh_CN/zh_SG Simplified, zh_TW/zh_HK/zh_MO
// Traditional, anything else English. The first non-empty of LC_ALL,
// LC_MESSAGES and LANG is the locale name.
UiLanguage LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
UiLanguage LanguageFromEnvironment();

const UiTextTable& TextTableFor(UiLanguage language);
const char* FontNameFor(UiLanguage language);

// Chooses the language for this process (the executable path is accepted for
// the sake of the old entry point and not needed here). Calling it again
// re-reads the environment, which tests use to switch languages.
void dllInitFace(const char* executablePath);
// Hands out the chosen table and its font name.
void dllGetFace(const UiTextTable** table, const char** fontName);

// The text of a slot in the chosen language ("" for a slot out of range).
const char* UiText(UiSlot slot);

// The language chosen for this process.
UiLanguage CurrentUiLanguage();

}  // namespace snapsalvage
