#include "app/startup.h"

#include "texts/ui_text_table.h"

namespace snapsalvage {

bool StartUp(MainWindow& window, const std::string& dataFilePath,
             const MainWindow::MessageSink& fail) {
  window.ApplyUiTexts();
  DataFileValues values;
  if (!LoadDataFile(dataFilePath, values)) {
    fail(QString(), QString::fromUtf8(UiText(34)));
    return false;
  }
  window.SetDataFileValues(values);
  return true;
}

}  // namespace snapsalvage
