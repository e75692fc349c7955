// Renders the main window as a user sees it, collapsed, expanded and with
// the extended rules on, with a sample image open, and saves PNG files: a
// look at the window without clicking through it. Run under a display
// (tools/window_screenshots.sh uses Xvfb).
//   window_screenshots OUTPUT_PREFIX [IMAGE]
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include "app/progress_windows.h"
#include "app/startup.h"
#include "texts/ui_text_table.h"

using namespace snapsalvage;

int main(int argc, char** argv) {
  dllInitFace("");
  QApplication application(argc, argv);
  if (argc < 2) return 2;
  const QString prefix = argv[1];
  MainWindow form1;
  RecoveryProgressWindow form2(&form1);
  SearchProgressWindow form3(&form1);
  form1.SetProgressWindows(&form2, &form3);
  if (!StartUp(form1, ExecutableFolder() + kDataFileName, [](const QString&, const QString&) {}))
    return 1;
  if (argc > 2) form1.OpenImageFile(argv[2]);
  form1.show();
  QTimer::singleShot(500, [&] {
    form1.grab().save(prefix + "-collapsed.png");
    form1.findChild<QPushButton*>("SpeedButton1")->click();
    QTimer::singleShot(500, [&] {
      form1.grab().save(prefix + "-expanded.png");
      // The boxes only the extended rules show, in their places.
      form1.findChild<QCheckBox*>("chkExtended")->click();
      QTimer::singleShot(500, [&] {
        form1.grab().save(prefix + "-extended.png");
        application.quit();
      });
    });
  });
  return application.exec();
}
