// Renders the program as a user sees it, with a sample image open, and saves
// PNG files: the main window collapsed, expanded and with the extended rules
// on; then, over a whole rescue, the screen with the search window and with
// the recovery window mid-run, the end message and the results window. A
// look at the windows without clicking through them. Run under a display
// (tools/window_screenshots.sh uses Xvfb, with and without a window manager).
//   window_screenshots OUTPUT_PREFIX IMAGE OUTPUT_FOLDER
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <functional>

#include "app/progress_windows.h"
#include "app/results_window.h"
#include "app/startup.h"
#include "texts/ui_text_table.h"

using namespace snapsalvage;

namespace {

// The whole screen, so that the window manager's frames and the windows'
// places show too.
void SaveScreen(const QString& path) {
  QGuiApplication::primaryScreen()->grabWindow(0).save(path);
}

// Runs `step` once `ready` holds, polling: the rescue runs inside a click and
// only lets timers through between its steps.
void When(std::function<bool()> ready, std::function<void()> step) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [=] {
    if (!ready()) return;
    timer->stop();
    timer->deleteLater();
    step();
  });
  timer->start(20);
}

}  // namespace

int main(int argc, char** argv) {
  dllInitFace("");
  QApplication application(argc, argv);
  InstallToolkitTranslations();
  if (argc < 4) return 2;
  const QString prefix = argv[1];
  MainWindow form1;
  RecoveryProgressWindow form2(&form1);
  SearchProgressWindow form3(&form1);
  form1.SetProgressWindows(&form2, &form3);
  if (!StartUp(form1, ExecutableFolder() + kDataFileName, [](const QString&, const QString&) {}))
    return 1;
  form1.OpenImageFile(argv[2]);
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
        form1.findChild<QLineEdit*>("Edit2")->setText(argv[3]);
        // Each progress window is held still by its own button long enough
        // to be drawn: Pause for the recovery window; the search window
        // cannot pause, so it is caught as it shows.
        When([&] { return form3.isVisible(); },
             [&, prefix] { SaveScreen(prefix + "-search.png"); });
        When([&] { return form2.isVisible(); },
             [&, prefix] {
               auto* pause = form2.findChild<QPushButton*>("SpeedButton1");
               pause->click();
               QTimer::singleShot(700, [&, prefix, pause] {
                 SaveScreen(prefix + "-recovery-paused.png");
                 pause->click();
               });
             });
        When([] { return QApplication::activeModalWidget() != nullptr; },
             [&, prefix] {
               QTimer::singleShot(500, [&, prefix] {
                 SaveScreen(prefix + "-end-message.png");
                 QApplication::activeModalWidget()->close();
               });
             });
        When([&] { return form1.Results() && form1.Results()->isVisible(); },
             [&, prefix] {
               QTimer::singleShot(700, [&, prefix] {
                 SaveScreen(prefix + "-results.png");
                 application.quit();
               });
             });
        form1.findChild<QPushButton*>("Button12")->click();
      });
    });
  });
  return application.exec();
}
