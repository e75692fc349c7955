#include "app/startup.h"

#include "texts/ui_text_table.h"

namespace snapsalvage {

bool StartUp(TForm1& form1, const std::string& dataFilePath, const TForm1::MessageSink& fail) {
  form1.ApplyUiTexts();
  DataFileValues values;
  if (!LoadDataFile(dataFilePath, values)) {
    fail(QString(), QString::fromUtf8(UiText(34)));
    return false;
  }
  form1.SetDataFileValues(values);
  return true;
}

}  // namespace snapsalvage
