// The desktop program: texts first, then the three windows, then the data
// file; without a valid data file it says so and ends before any window shows.
#include <QApplication>
#include <QMessageBox>

#include "app/progress_windows.h"
#include "app/startup.h"
#include "texts/ui_text_table.h"

using namespace snapsalvage;

int main(int argc, char** argv) {
  dllInitFace(argc > 0 ? argv[0] : "");
  QApplication application(argc, argv);
  TForm1 form1;
  TForm2 form2(&form1);
  TForm3 form3(&form1);
  form1.SetProgressWindows(&form2, &form3);
  const auto plainBox = [](const QString& caption, const QString& text) {
    QMessageBox::critical(nullptr, caption, text);
  };
  if (!StartUp(form1, ExecutableFolder() + kDataFileName, plainBox)) return 1;
  form1.show();
  return application.exec();
}
