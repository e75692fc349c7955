/*
 * Installs the toolkit's translator for the chosen interface language, replacing any from an
 * earlier call, and runs the start-up that sets the main window's texts and then hands it the data
 * file's values.
 */
#include "app/startup.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "texts/ui_text_table.h"

namespace snapsalvage {

bool InstallToolkitTranslations() {
  // Kept for the life of the process, as the application holds it; a
  // language chosen again replaces it.
  static QTranslator* toolkit = nullptr;
  // The old translator leaves the application before it is freed, so the application never holds a
  // deleted one.
  if (toolkit) {
    QCoreApplication::removeTranslator(toolkit);
    delete toolkit;
    toolkit = nullptr;
  }
  const char* locale = nullptr;
  switch (CurrentUiLanguage()) {
    case UiLanguage::SimplifiedChinese:
      locale = "zh_CN";
      break;
    case UiLanguage::TraditionalChinese:
      locale = "zh_TW";
      break;
    // English installs nothing, so after a switch to it the old translator stays removed and none
    // takes its place.
    case UiLanguage::English:
      return true;
  }
  auto* loaded = new QTranslator;
  if (!loaded->load(QString("qtbase_") + locale,
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete loaded;
    return false;
  }
  QCoreApplication::installTranslator(loaded);
  toolkit = loaded;
  return true;
}

bool StartUp(MainWindow& window, const std::string& dataFilePath,
             const MainWindow::MessageSink& fail) {
  window.ApplyUiTexts();
  DataFileValues values;
  if (!LoadDataFile(dataFilePath, values)) {
    fail(QString(), QString::fromUtf8(UiText(UiSlot::DataFileBroken)));
    return false;
  }
  // The window gets values only after a load that succeeded.
  window.SetDataFileValues(values);
  return true;
}

}  // namespace snapsalvage
