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
  bool selectable;      // the box can be ticked
  bool chosenByDefault;
};

// In the order the window shows the boxes.
inline constexpr std::array<TypeChoice, 6> kTypeChoices = {{
    {kTypeJpeg, "jpg", "JPG", "CheckBox1", true, true},
    {kTypeGif, nullptr, "GIF", "CheckBox2", false, false},
    {kTypeBmp, "bmp", "BMP", "CheckBox3", true, false},
    {kTypePng, "png", "PNG", "CheckBox5", true, false},
    {0, nullptr, "PSD", "CheckBox4", false, false},
    {kTypeRaw, "raw", "RAW(DNG,ARW,CR2,NEF,ORF,PEF,SR2,RAF,X3F...)", "chkRAW", true, true},
}};

}  // namespace snapsalvage
