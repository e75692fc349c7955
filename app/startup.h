#pragma once

#include <string>

#include "app/main_window.h"

namespace snapsalvage {

// The start-up after the texts were chosen and the windows made: texts on
// the main window, then the data file. False (after showing UiSlot::DataFileBroken)
// when the data file is missing or broken: the program then ends without
// showing any window.
bool StartUp(MainWindow& window, const std::string& dataFilePath,
             const MainWindow::MessageSink& fail);

// Loads the toolkit's own translations (its dialogs' and buttons' texts) for
// the language the texts were chosen in; English needs none. False when the
// system holds none for it (Debian's qt6-translations-l10n).
bool InstallToolkitTranslations();

}  // namespace snapsalvage
