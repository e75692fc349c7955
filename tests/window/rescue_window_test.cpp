// The rescue and the backup started from the main window, with the two
// progress windows answering as a user would.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/main_window.h"
#include "app/progress_windows.h"
#include "app/results_window.h"
#include "scan/output_folder_lock.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

using namespace snapsalvage;

namespace {
QString T(UiSlot slot) {
  return QString::fromUtf8(UiText(slot));
}

std::vector<char> ReadAll(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

class RescueWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString card_;
  std::unique_ptr<MainWindow> form1_;
  std::unique_ptr<RecoveryProgressWindow> form2_;
  std::unique_ptr<SearchProgressWindow> form3_;
  std::vector<std::pair<QString, QString>> messages_;
  bool answerYes_ = false;
  int questions_ = 0;

  template <typename W>
  W* Find(QObject* in, const char* name) {
    W* widget = in->findChild<W*>(name);
    if (!widget) qFatal("no widget %s", name);
    return widget;
  }

  // Presses a button of a progress window as soon as that window shows (and,
  // for the search window, once its sector line counts sectors: a press
  // before the first sector is forgotten when the pass starts).
  void PressWhenShown(QWidget* window, const char* button, int times = 1) {
    auto* timer = new QTimer(this);
    auto pressed = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, this, [=, this] {
      if (!window->isVisible()) return;
      if (window == form3_.get()) {
        const QString line = Find<QLabel>(window, "Label1")->text();
        if (!line.startsWith(T(UiSlot::SearchSector)) || line == T(UiSlot::SearchSector) + "0")
          return;
      }
      Find<QPushButton>(window, button)->click();
      if (++*pressed == times) timer->deleteLater();
    });
    timer->start(0);
  }

 private slots:
  void initTestCase() {
    setenv("LC_ALL", "C", 1);
    dllInitFace("");
    QVERIFY(dir_.isValid());
    const QString make = QString("bash '%1/tools/make_sample_image.sh' '%2' >/dev/null 2>&1")
                             .arg(SNAPSALVAGE_SOURCE_DIR, dir_.filePath("sample"));
    if (std::system(make.toUtf8().constData()) != 0) QSKIP("cannot make the sample card here");
    card_ = dir_.filePath("sample/card.img");
  }

  // The progress windows are children of the main window: they go first.
  void cleanup() {
    form3_.reset();
    form2_.reset();
    form1_.reset();
  }

  void init() {
    form1_ = std::make_unique<MainWindow>();
    form2_ = std::make_unique<RecoveryProgressWindow>(form1_.get());
    form3_ = std::make_unique<SearchProgressWindow>(form1_.get());
    form1_->SetProgressWindows(form2_.get(), form3_.get());
    messages_.clear();
    questions_ = 0;
    form1_->SetMessageSink([this](const QString& c, const QString& t) {
      messages_.push_back({c, t});
    });
    form1_->SetQuestionSink([this](const QString&, const QString& text) {
      ++questions_;
      [&] { QCOMPARE(text, T(UiSlot::DeletePartialImage)); }();
      return answerYes_;
    });
    form1_->ApplyUiTexts();
    form1_->show();
    form1_->OpenImageFile(card_);
  }

  void rescueFromTheWindow() {
    const QString out = dir_.filePath("out-full");
    QDir().mkpath(out);
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.size(), size_t(1));
    QCOMPARE(messages_[0].first, T(UiSlot::FinishedCaption));
    QCOMPARE(messages_[0].second, T(UiSlot::RescuedFiles) + "5");
    QCOMPARE(Find<QLabel>(form1_.get(), "Panel0")->text(), T(UiSlot::RescuedFiles) + "5");
    QCOMPARE(QDir(out).entryList({"????????.*"}, QDir::Files).size(), 5);
    QVERIFY(form1_->isVisible());
    QVERIFY(!form2_->isVisible());
    QVERIFY(!form3_->isVisible());
    // Both windows told the time taken.
    const QString elapsed = QString::fromUtf8(StatusMessage(StatusText::Elapsed));
    QVERIFY(Find<QLabel>(form2_.get(), "TimingLine")->text().startsWith(elapsed));
    QVERIFY(Find<QLabel>(form3_.get(), "TimingLine")->text().startsWith(elapsed));
  }

  // Hidden while it works, the main window comes back where it was, and a
  // second rescue's results replace the first's.
  void windowsAfterARescue() {
    const QString out = dir_.filePath("out-twice");
    QDir().mkpath(out);
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    form1_->move(123, 87);
    const QPoint place = form1_->pos();
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(form1_->pos(), place);
    ResultsWindow* first = form1_->Results();
    QVERIFY(first && first->isVisible());
    QPointer<ResultsWindow> gone(first);
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(gone.isNull());
    QVERIFY(form1_->Results() && form1_->Results()->isVisible());
    QCOMPARE(form1_->findChildren<ResultsWindow*>().size(), 1);
    form1_->BackupTo(dir_.filePath("placed.img"));
    QCOMPARE(form1_->pos(), place);
  }

  // The progress windows are fixed-size dialogs of the main window, with a
  // title and no buttons of the window manager's.
  void progressWindowsAreFixedDialogs() {
    for (QDialog* window :
         {static_cast<QDialog*>(form2_.get()), static_cast<QDialog*>(form3_.get())}) {
      const Qt::WindowFlags flags = window->windowFlags();
      QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
      QVERIFY(flags & Qt::CustomizeWindowHint);
      QVERIFY(flags & Qt::WindowTitleHint);
      for (Qt::WindowType button :
           {Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint, Qt::WindowCloseButtonHint})
        QVERIFY(!(flags & button));
      QCOMPARE(window->parentWidget(), form1_.get());
      QCOMPARE(window->layout()->sizeConstraint(), QLayout::SetFixedSize);
    }
  }

  void checksMoveTheFocus() {
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(dir_.filePath("no-such-folder"));
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.back().second, T(UiSlot::NoOutputFolder));
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(dir_.path());
    Find<QLineEdit>(form1_.get(), "Edit5")->setText("not a date");
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.back().second, QString::fromUtf8(StatusMessage(StatusText::BadStartDate)));
    QVERIFY(form1_->isVisible());
    // The Chinese languages keep the message's original wording.
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    dllInitFace("");
    Find<QPushButton>(form1_.get(), "Button12")->click();
    setenv("LC_ALL", "C", 1);
    dllInitFace("");
    QCOMPARE(messages_.back().second, QString::fromUtf8("拍照起始时间无效!"));
  }

  // A folder another rescue writes into is refused before anything starts,
  // naming who holds it; a date range that ends before it starts likewise.
  void busyFolderAndInvertedDatesAreRefused() {
    const QString out = dir_.filePath("out-busy");
    QDir().mkpath(out);
    OutputFolderLock other;
    std::string none;
    QVERIFY(other.Acquire(out.toStdString(), none));
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.size(), size_t(1));
    QVERIFY(
        messages_[0].second.startsWith(QString::fromUtf8(StatusMessage(StatusText::FolderInUse)) +
                                       QString::number(getpid()) + " "));
    QVERIFY(QDir(out).isEmpty());
    QVERIFY(!form2_->isVisible());

    Find<QLineEdit>(form1_.get(), "Edit2")->setText(dir_.path());
    Find<QLineEdit>(form1_.get(), "Edit5")
        ->setText(MainWindow::DateText(QDate(1899, 12, 30).daysTo(QDate(2030, 1, 1))));
    Find<QLineEdit>(form1_.get(), "Edit6")
        ->setText(MainWindow::DateText(QDate(1899, 12, 30).daysTo(QDate(2020, 1, 1))));
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.back().second, QString::fromUtf8(StatusMessage(StatusText::DatesInverted)));
  }

  // A decoder helper that cannot start stops the extended rules before the
  // scan: an error box names it and what became of it, and nothing starts.
  void helperThatCannotStartStopsTheExtendedRules() {
    const QString out = dir_.filePath("out-no-helper");
    QDir().mkpath(out);
    const QString helper = dir_.filePath("no-such-helper");
    setenv("SNAPSALVAGE_VALIDATOR", helper.toUtf8().constData(), 1);
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    Find<QCheckBox>(form1_.get(), "chkExtended")->setChecked(true);
    Find<QPushButton>(form1_.get(), "Button12")->click();
    unsetenv("SNAPSALVAGE_VALIDATOR");
    QCOMPARE(messages_.size(), size_t(1));
    QCOMPARE(messages_[0].first, T(UiSlot::ErrorCaption));
    QCOMPARE(messages_[0].second,
             QString::fromUtf8(StatusMessage(StatusText::ValidatorCannotStart)) + helper +
                 ": No such file or directory");
    QVERIFY(QDir(out).isEmpty());
    QVERIFY(!form2_->isVisible());
    QVERIFY(form1_->isVisible());
  }

  void pauseThenResumeStillRescuesAll() {
    const QString out = dir_.filePath("out-pause");
    QDir().mkpath(out);
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    // Down, then up again; while down the window says it is paused.
    QString whilePaused;
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [&, timer] {
      if (!form2_->isVisible()) return;
      auto* pause = Find<QPushButton>(form2_.get(), "SpeedButton1");
      pause->click();
      whilePaused = Find<QLabel>(form2_.get(), "TimingLine")->text();
      pause->click();
      timer->deleteLater();
    });
    timer->start(0);
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.back().second, T(UiSlot::RescuedFiles) + "5");
    QCOMPARE(whilePaused, QString::fromUtf8(StatusMessage(StatusText::Paused)));
  }

  void stopEndsBothPassesAndStillReports() {
    const QString out = dir_.filePath("out-stop");
    QDir().mkpath(out);
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    PressWhenShown(form2_.get(), "Button2");
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.back().first, T(UiSlot::FinishedCaption));
    QVERIFY(messages_.back().second.startsWith(T(UiSlot::RescuedFiles)));
    QVERIFY(QDir(out).entryList({"????????.*"}, QDir::Files).size() < 5);
  }

  void cancelledSearchStillRecoversWhatItFound() {
    const QString out = dir_.filePath("out-cancel");
    QDir().mkpath(out);
    Find<QLineEdit>(form1_.get(), "Edit2")->setText(out);
    PressWhenShown(form3_.get(), "Button1");
    Find<QPushButton>(form1_.get(), "Button12")->click();
    QCOMPARE(messages_.back().first, T(UiSlot::FinishedCaption));
    // Fewer candidates than the whole card holds (5 photos, 2 directories),
    // and every photo among them still rescued.
    const auto& found = form1_->Candidates();
    QVERIFY(found.size() < 7);
    const auto photos = std::count_if(found.begin(), found.end(),
                                      [](const Candidate& c) { return c.code == JpegApp; });
    QCOMPARE(QDir(out).entryList({"????????.*"}, QDir::Files).size(), photos);
  }

  void searchWindowRefusesToCloseWhileSearching() {
    bool flag = false;
    form3_->SetCancelFlag(&flag);
    form3_->show();
    QVERIFY(!form3_->close());
    flag = true;
    QVERIFY(form3_->close());
  }

  void backupIsByteIdentical() {
    const QString target = dir_.filePath("copy.img");
    form1_->BackupTo(target);
    QCOMPARE(messages_.back(), (std::pair{T(UiSlot::PromptCaption), T(UiSlot::BackupFinished)}));
    QVERIFY(ReadAll(target) == ReadAll(card_));
    Find<QLineEdit>(form1_.get(), "Edit3")->setText("100");
    Find<QLineEdit>(form1_.get(), "Edit4")->setText("100");
    form1_->BackupTo(dir_.filePath("one.img"));
    QCOMPARE(QFileInfo(dir_.filePath("one.img")).size(), 512);
    Find<QLineEdit>(form1_.get(), "Edit4")->setText("99");
    form1_->BackupTo(dir_.filePath("never.img"));
    QCOMPARE(messages_.back().second, T(UiSlot::BackupRangeInvalid));
    QVERIFY(!QFileInfo::exists(dir_.filePath("never.img")));
    Find<QLineEdit>(form1_.get(), "Edit4")->setText("100");
    form1_->BackupTo(card_);  // the source itself
    QCOMPARE(messages_.back().second, T(UiSlot::ImageOnSource));
  }

  void cancelledBackupAsksWhetherToDelete() {
    for (const bool yes : {false, true}) {
      answerYes_ = yes;
      const QString target = dir_.filePath(yes ? "cancel-yes.img" : "cancel-no.img");
      PressWhenShown(form3_.get(), "Button1");
      form1_->BackupTo(target);
      QCOMPARE(questions_, yes ? 2 : 1);
      QCOMPARE(QFileInfo::exists(target), !yes);
    }
  }
};

QTEST_MAIN(RescueWindowTest)
#include "rescue_window_test.moc"
