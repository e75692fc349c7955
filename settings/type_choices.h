#pragma once

#include <array>
#include <cstdint>

#include "settings/scan_settings.h"

namespace snapsalvage {

// One type box of the main window, which is also one name `--types` takes.
// Every format the scan writes names its choice by its bit; a choice can
// stand for several formats (RAW for every camera's raw files).
struct TypeChoice {
  uint32_t bit;         // 0: shown, never chosen (no format behind it)
  const char* cliName;  // null: not offered on the command line
  const char* label;    // the box's text
  const char* boxName;  // the box's object name
  bool selectable;      // the box can be ticked under the classic rules
  bool chosenByDefault;
  bool selectableExtended;  // ... and under the extended rules
  // A box of a format only the extended rules know is shown with them only.
  RuleSet shownFrom = RuleSet::Classic;
};

// In the order the window shows the boxes.
inline constexpr std::array<TypeChoice, 8> kTypeChoices = {{
    {kTypeJpeg, "jpg", "JPG", "CheckBox1", true, true, true},
    {kTypeGif, "gif", "GIF", "CheckBox2", false, false, true},
    {kTypeBmp, "bmp", "BMP", "CheckBox3", true, false, true},
    {kTypePng, "png", "PNG", "CheckBox5", true, false, true},
    {0, nullptr, "PSD", "CheckBox4", false, false, false},
    {kTypeRaw, "raw", "RAW(DNG,ARW,CR2,NEF,ORF,PEF,SR2,RAF,X3F...)", "chkRAW", true, true, true},
    {kTypeHeic, "heic", "HEIC", "chkHEIC", false, false, true, RuleSet::Extended},
    {kTypeWebp, "webp", "WebP", "chkWebP", false, false, true, RuleSet::Extended},
}};

constexpr bool Shown(const TypeChoice& choice, RuleSet rules) {
  return Includes(rules, choice.shownFrom);
}
constexpr bool Selectable(const TypeChoice& choice, RuleSet rules) {
  return rules == RuleSet::Extended ? choice.selectableExtended : choice.selectable;
}

// Every type the rules let the user choose (`--types all`).
constexpr uint32_t EveryChoosableType(RuleSet rules) {
  uint32_t mask = 0;
  for (const TypeChoice& choice : kTypeChoices)
    if (Selectable(choice, rules)) mask |= choice.bit;
  return mask;
}

}  // namespace snapsalvage
