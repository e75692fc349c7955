#pragma once

#include <QString>

#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

// The texts in the language chosen, as the toolkit's widgets take them.
inline QString T(UiSlot slot) {
  return QString::fromUtf8(UiText(slot));
}

inline QString S(StatusText text) {
  return QString::fromUtf8(StatusMessage(text));
}

}  // namespace snapsalvage
