// The results window: the report's files, a picture of the chosen one, and
// its showing after a rescue from the main window.
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <fstream>

#include "app/main_window.h"
#include "app/progress_windows.h"
#include "app/results_window.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

using namespace snapsalvage;

namespace {
QString T(UiSlot slot) {
  return QString::fromUtf8(UiText(slot));
}

template <typename W>
W* Find(QObject* in, const char* name) {
  W* widget = in->findChild<W*>(name);
  if (!widget) qFatal("no widget %s", name);
  return widget;
}

RescuedRecord Record(const std::string& name, int64_t size, double shot = kNoTime) {
  return {name, name.substr(name.rfind('.') + 1),          size, std::string(64, 'e'),
          shot, {{0, 5120, 512}, {512, 10240, size - 512}}};
}
}  // namespace

class ResultsWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  RescueReport report_;

 private slots:
  void initTestCase() {
    setenv("LC_ALL", "C", 1);
    dllInitFace("");
    QVERIFY(dir_.isValid());
    report_.outputFolder = dir_.path().toStdString() + "/";
    QImage photo(640, 480, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    QVERIFY(photo.save(dir_.filePath("AAAAAAAK.JPG"), "JPG"));
    QImage small(100, 50, QImage::Format_RGB32);
    small.fill(Qt::red);
    QVERIFY(small.save(dir_.filePath("AAAAAABA.PNG"), "PNG"));
    std::ofstream(dir_.filePath("AAAAAACA.MOV").toStdString()) << std::string(2000, 'm');
    // A raw file no reader takes, and the preview its carver wrote beside it.
    std::ofstream(dir_.filePath("AAAAAADA.NEF").toStdString()) << std::string(3000, 'n');
    QImage preview(160, 120, QImage::Format_RGB32);
    preview.fill(Qt::yellow);
    QVERIFY(preview.save(dir_.filePath("AAAAAADA.JPG"), "JPG"));
    report_.files = {Record("AAAAAAAK.JPG", 4000, 40310.5), Record("AAAAAABA.PNG", 600),
                     Record("AAAAAACA.MOV", 2000), Record("AAAAAADA.JPG", 900),
                     Record("AAAAAADA.NEF", 3000)};
  }

  void listsTheFilesAndShowsTheChosenOne() {
    ResultsWindow window(report_);
    window.show();
    QCOMPARE(window.windowTitle(), T(UiSlot::ResultsTitle));
    QCOMPARE(Find<QLabel>(&window, "Label1")->text(), T(UiSlot::FileListLabel));
    QCOMPARE(Find<QLabel>(&window, "Label2")->text(), T(UiSlot::PreviewLabel));
    QCOMPARE(Find<QPushButton>(&window, "Button1")->text(), T(UiSlot::CloseResultsButton));
    auto* list = Find<QListWidget>(&window, "ListBox1");
    QCOMPARE(list->count(), 5);
    QCOMPARE(list->item(0)->text(), QString("AAAAAAAK.JPG  4000  2010-05-12 12:00:00"));
    // The longest row, shooting time and all, fits the list.
    QVERIFY(list->viewport()->width() >=
            list->fontMetrics().horizontalAdvance(list->item(0)->text()));
    // The previews beside raw files are counted apart from the rescued ones.
    QCOMPARE(Find<QLabel>(&window, "PreviewCount")->text(),
             QString::fromUtf8(StatusMessage(StatusText::PreviewsBeside)) + "1");
    QVERIFY(list->item(2)->text().startsWith("AAAAAACA.MOV  2000"));

    auto* preview = Find<QLabel>(&window, "Image1");
    auto* details = Find<QLabel>(&window, "Details");
    // The first file is chosen at once; a large picture is shrunk to fit.
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(preview->pixmap().size(), QSize(320, 240));
    // The whole hash, and no line wider than the box shows.
    QVERIFY(details->text().remove('\n').contains(QString::fromStdString(std::string(64, 'e'))));
    for (const QString& line : details->text().split('\n'))
      QVERIFY2(details->fontMetrics().horizontalAdvance(line) <= details->width(),
               qPrintable(line));
    QVERIFY(details->text().contains("Sector 10, Fragments: 2"));
    const int width = window.width();
    // A small one keeps its size.
    list->setCurrentRow(1);
    QCOMPARE(preview->pixmap().size(), QSize(100, 50));
    // What no reader takes shows its first bytes, and its details.
    list->setCurrentRow(2);
    QVERIFY(preview->pixmap().isNull());
    QVERIFY(preview->text().startsWith("0000  6D 6D 6D"));
    QVERIFY(details->text().startsWith("MOV, 2000 bytes"));
    // A raw file shows the preview beside it.
    list->setCurrentRow(4);
    QCOMPARE(preview->pixmap().size(), QSize(160, 120));
    // Choosing rows never makes the window jump in width.
    QCOMPARE(window.width(), width);

    Find<QPushButton>(&window, "Button1")->click();
    QVERIFY(!window.isVisible());
  }

  // The files of a scan-only run were never written: names that happen to
  // exist in the folder must not be shown as theirs.
  void scanOnlyShowsNoPicture() {
    RescueReport only = report_;
    only.reportOnly = true;
    ResultsWindow window(only);
    QCOMPARE(Find<QListWidget>(&window, "ListBox1")->count(), 5);
    QVERIFY(Find<QLabel>(&window, "Image1")->pixmap().isNull());
    QVERIFY(Find<QLabel>(&window, "Image1")->text().isEmpty());
    QVERIFY(Find<QLabel>(&window, "Details")->text().startsWith("JPG, 4000 bytes"));
  }

  // A file its decoder found damaged says so in its row and its details,
  // and one kept in the damaged folder shows from there.
  void damagedFilesAreMarked() {
    QDir(dir_.path()).mkdir("damaged");
    QVERIFY(QFile::copy(dir_.filePath("AAAAAABA.PNG"), dir_.filePath("damaged/AAAAAAEA.PNG")));
    RescueReport report = report_;
    report.files[0].verdict = Verdict::Damaged;
    report.files.push_back(Record("damaged/AAAAAAEA.PNG", 500));
    report.files.back().verdict = Verdict::Partial;
    ResultsWindow window(report);
    auto* list = Find<QListWidget>(&window, "ListBox1");
    QCOMPARE(list->item(0)->text(), QString("AAAAAAAK.JPG  4000  2010-05-12 12:00:00  (damaged)"));
    QCOMPARE(list->item(5)->text(),
             QString("damaged/AAAAAAEA.PNG  500  (damaged, cut to the part that decodes)"));
    QVERIFY(Find<QLabel>(&window, "Details")->text().endsWith("\ndamaged"));
    list->setCurrentRow(5);
    QCOMPARE(Find<QLabel>(&window, "Image1")->pixmap().size(), QSize(100, 50));
  }

  void emptyReportShowsAnEmptyList() {
    ResultsWindow window(RescueReport{});
    QCOMPARE(Find<QListWidget>(&window, "ListBox1")->count(), 0);
    window.ShowFile(5);  // out of range: nothing to show, no crash
    QVERIFY(Find<QLabel>(&window, "Details")->text().isEmpty());
  }

  void shownAfterARescueFromTheMainWindow() {
    const QString make = QString("bash '%1/tools/make_sample_image.sh' '%2' >/dev/null 2>&1")
                             .arg(SNAPSALVAGE_SOURCE_DIR, dir_.filePath("sample"));
    if (std::system(make.toUtf8().constData()) != 0) QSKIP("cannot make the sample card here");
    MainWindow form1;
    RecoveryProgressWindow form2(&form1);
    SearchProgressWindow form3(&form1);
    form1.SetProgressWindows(&form2, &form3);
    std::vector<QString> messages;
    form1.SetMessageSink([&](const QString&, const QString& text) { messages.push_back(text); });
    form1.ApplyUiTexts();
    form1.show();
    form1.OpenImageFile(dir_.filePath("sample/card.img"));
    const QString out = dir_.filePath("out");
    QDir().mkpath(out);
    Find<QLineEdit>(&form1, "Edit2")->setText(out);
    Find<QPushButton>(&form1, "Button12")->click();
    QCOMPARE(messages, std::vector<QString>{T(UiSlot::RescuedFiles) + "5"});
    auto* results = Find<ResultsWindow>(&form1, "ResultsWindow");
    QVERIFY(results->isVisible());
    QCOMPARE(Find<QListWidget>(results, "ListBox1")->count(), 5);
    QVERIFY(!Find<QLabel>(results, "Image1")->pixmap().isNull());
    QVERIFY(QFile::exists(out + "/snapsalvage-report.xml"));
    QVERIFY(QFile::exists(out + "/snapsalvage-report.csv"));
    QPointer<ResultsWindow> closed(results);
    Find<QPushButton>(results, "Button1")->click();
    QTRY_VERIFY(closed.isNull());  // closing deletes it
  }
};

QTEST_MAIN(ResultsWindowTest)
#include "results_window_test.moc"
