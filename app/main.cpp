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
  InstallToolkitTranslations();
  MainWindow window;
  RecoveryProgressWindow recovery(&window);
  SearchProgressWindow search(&window);
  window.SetProgressWindows(&recovery, &search);
  const auto plainBox = [](const QString& caption, const QString& text) {
    QMessageBox::critical(nullptr, caption, text);
  };
  if (!StartUp(window, DataFolder() + kDataFileName, plainBox)) return 1;
  window.show();
  return application.exec();
}
