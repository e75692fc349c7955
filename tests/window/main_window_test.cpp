// The main window driven through its real widgets, found by object name.
#include <zlib.h>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/main_window.h"
#include "app/progress_windows.h"
#include "app/startup.h"
#include "settings/type_choices.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"
#include "texts/version.h"

using namespace snapsalvage;

namespace {

// One captured message box: the caption and text the window passed to the message sink instead of
// showing a dialog.
struct Message {
  QString caption, text;
};

// Writes a data file whose 21st string is `text`.
void WriteDataFile(const QString& path, const std::string& text) {
  // Twenty placeholder strings "x" come first, each NUL-terminated, so `text` is the 21st; with
  // "a\r\nb\r\nc" the content is 40 bytes of placeholders plus 8 bytes of text and terminator, 48
  // bytes before zlib compresses it.
  std::string content;
  for (int i = 0; i < 20; ++i) content += std::string("x") + '\0';
  content += text + '\0';
  // compressBound gives the worst-case packed length for the buffer; compress then overwrites
  // `size` with the length it actually produced.
  uLongf size = compressBound(content.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(content.data()), content.size());
  // Only the first `size` bytes are written, so the file holds the zlib stream without the unused
  // tail of the worst-case buffer.
  std::ofstream(path.toStdString(), std::ios::binary)
      .write(packed.data(), static_cast<std::streamsize>(size));
}

// Window texts are QStrings while the text tables hand out UTF-8 bytes, so expected values go
// through fromUtf8 to compare equal with what the widgets show, including the Chinese texts.
QString T(UiSlot slot) {
  return QString::fromUtf8(UiText(slot));
}

QString StatusMessageText(StatusText text) {
  return QString::fromUtf8(StatusMessage(text));
}

}  // namespace

// Each test function gets a fresh MainWindow from init(), while the temporary folder and the two
// disk images are made once in initTestCase and shared by every test.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // QTemporaryDir removes itself and every image and data file written into it when the test
  // object is destroyed.
  QTemporaryDir dir_;
  QString fatImage_, blankImage_;
  std::unique_ptr<MainWindow> form_;
  // Filled by the sink NewWindow installs, so tests read message boxes as data instead of having
  // dialogs block the run.
  std::vector<Message> messages_;

  // qFatal stops the whole run on a missing object name, so a renamed widget fails loudly here
  // instead of as a null dereference inside a test.
  template <typename W>
  W* Find(const char* name) {
    W* widget = form_->findChild<W*>(name);
    if (!widget) qFatal("no widget %s", name);
    return widget;
  }

  // The old window is destroyed when form_ is reassigned, and the sink and URL opener are
  // installed before ApplyUiTexts so that nothing the new window reports from then on escapes the
  // test.
  void NewWindow() {
    form_ = std::make_unique<MainWindow>();
    messages_.clear();
    form_->SetMessageSink([this](const QString& caption, const QString& text) {
      messages_.push_back({caption, text});
    });
    form_->SetUrlOpener([this](const QUrl& url) { opened_.push_back(url); });
    form_->ApplyUiTexts();
  }
  // Every URL the window asks to open, collected by the opener installed in NewWindow; nothing is
  // launched for real.
  std::vector<QUrl> opened_;

 private slots:
  // The C locale and an empty dllInitFace argument pin the texts to one known language before
  // init() builds the first window; textsFollowTheLocale changes both and puts them back
  // afterwards.
  void initTestCase() {
    setenv("LC_ALL", "C", 1);
    dllInitFace("");
    QVERIFY(dir_.isValid());
    fatImage_ = dir_.filePath("fat32.img");
    blankImage_ = dir_.filePath("blank.img");
    {
      // One MiB of zeros is 2048 sectors of 512 bytes with no boot sector, which is why the tests
      // on this image expect 2047 as the last sector and 2048 as the total.
      std::ofstream blank(blankImage_.toStdString(), std::ios::binary);
      blank.write(std::string(1048576, '\0').data(), 1048576);
    }
    // 40 MiB is 40 × 2048 = 81920 sectors, and -s 8 gives clusters of 8 × 512 = 4096 bytes, the
    // "4K" that openingARecognisedVolume reads back.
    const QString make = QString(
                             "truncate -s 40M '%1' && PATH=$PATH:/usr/sbin:/sbin mkfs.vfat -F 32 "
                             "-s 8 '%1' >/dev/null 2>&1")
                             .arg(fatImage_);
    // A QSKIP in initTestCase skips every test of the object, so hosts without mkfs.vfat run none
    // of these tests rather than only the FAT ones.
    if (std::system(make.toUtf8().constData()) != 0) QSKIP("mkfs.vfat is not available");
  }

  void init() { NewWindow(); }

  // The local sink keeps start-up failures apart from messages_, so the count below measures
  // StartUp alone.
  void startUpNeedsAValidDataFile() {
    std::vector<Message> failures;
    auto sink = [&](const QString& caption, const QString& text) {
      failures.push_back({caption, text});
    };
    QVERIFY(!StartUp(*form_, dir_.filePath("missing.dll").toStdString(), sink));
    QCOMPARE(failures.size(), size_t(1));
    QCOMPARE(failures[0].text, T(UiSlot::DataFileBroken));
    // A data file whose 21st string has only three CRLF-separated lines is refused, just like a
    // missing file.
    WriteDataFile(dir_.filePath("three.dll"), "a\r\nb\r\nc");
    QVERIFY(!StartUp(*form_, dir_.filePath("three.dll").toStdString(), sink));
    WriteDataFile(dir_.filePath("good.dll"), "Acme \r\n\r\n\r\nhttps://example.org/help");
    QVERIFY(StartUp(*form_, dir_.filePath("good.dll").toStdString(), sink));
    // One message from the missing file and one from the three-line file; the four-line file
    // starts without adding any.
    QCOMPARE(failures.size(), size_t(2));
    form_->show();
    // The first line of the data file becomes the title, compared here with "Acme" followed by the
    // version; the empty third line leaves Panel2 on the built-in greeting, and the fourth line
    // goes to Panel3.
    QCOMPARE(form_->windowTitle(), QString("Acme" SNAPSALVAGE_VERSION));
    QCOMPARE(Find<QLabel>("Panel2")->text(), T(UiSlot::Greeting));
    QCOMPARE(Find<QLabel>("Panel3")->text(), QString("https://example.org/help"));
  }

  void blankCaptionUsesTheBuiltInOne() {
    // A caption of a single space counts as blank, so the built-in program title is used; the
    // third line "Status" fills Panel2, and the empty fourth line leaves Panel3 empty.
    WriteDataFile(dir_.filePath("blank.dll"), " \r\n\r\nStatus\r\n\r\n");
    QVERIFY(StartUp(*form_, dir_.filePath("blank.dll").toStdString(),
                    [](const QString&, const QString&) {}));
    form_->show();
    QCOMPARE(form_->windowTitle(), T(UiSlot::ProgramTitle));
    QCOMPARE(Find<QLabel>("Panel2")->text(), QString("Status"));
    QCOMPARE(Find<QLabel>("Panel3")->text(), QString());
  }

  void initialStatesAndTexts() {
    QVERIFY(Find<QGroupBox>("GroupBox1")->isHidden());
    QVERIFY(!Find<QPushButton>("Button8")->isEnabled());
    QVERIFY(!Find<QLineEdit>("Edit1")->isEnabled());
    QVERIFY(Find<QCheckBox>("CheckBox1")->isChecked());
    QVERIFY(Find<QCheckBox>("chkRAW")->isChecked());
    QVERIFY(!Find<QCheckBox>("CheckBox2")->isEnabled());
    QVERIFY(!Find<QCheckBox>("CheckBox4")->isEnabled());
    // 0x11 is CheckBox1 (bit 0x01) together with chkRAW (bit 0x10); typeBoxesToggleTheirBitOnly
    // shows which box owns which bit.
    QCOMPARE(form_->Settings().typeMask, 0x11u);
    QCOMPARE(Find<QPushButton>("Button1")->text(), T(UiSlot::OpenDriveButton));
    QCOMPARE(Find<QPushButton>("Button12")->text(), T(UiSlot::StartRescueButton));
    QCOMPARE(Find<QComboBox>("ComboBox3")->itemText(2), T(UiSlot::ReasonRepartitioned));
    QCOMPARE(Find<QLineEdit>("Edit5")->text(), MainWindow::DateText(32874.0));
    // Edit6 parses to 73050.0 whatever fallback is passed, while a blank text returns the fallback
    // and "31/31/31" yields -3.0 instead of the fallback -1.0.
    QCOMPARE(MainWindow::ParseDateText(Find<QLineEdit>("Edit6")->text(), 99999.0), 73050.0);
    QCOMPARE(MainWindow::ParseDateText(" ", 99999.0), 99999.0);
    QCOMPARE(MainWindow::ParseDateText("31/31/31", -1.0), -3.0);
    // 870×292 is the collapsed window; SpeedButton1 grows only the height, to at least 516, and a
    // second click restores the exact collapsed size.
    QCOMPARE(form_->size(), QSize(870, 292));
    Find<QPushButton>("SpeedButton1")->click();
    QCOMPARE(form_->width(), 870);
    QVERIFY(form_->height() >= 516);
    Find<QPushButton>("SpeedButton1")->click();
    QCOMPARE(form_->size(), QSize(870, 292));
    // A window of fixed size offers no maximise button.
    QVERIFY(form_->windowFlags() & Qt::CustomizeWindowHint);
    // Only the maximise hint is checked here, together with CustomizeWindowHint, under which the
    // window shows just the buttons its flags ask for.
    QVERIFY(!(form_->windowFlags() & Qt::WindowMaximizeButtonHint));
  }

  // The viewer shows a whole 512-byte sector without scrolling, and the
  // buttons below it stay inside the window.
  void viewerShowsAWholeSector() {
    form_->OpenImageFile(blankImage_);
    form_->show();
    Find<QPushButton>("SpeedButton1")->click();
    // Pending layout and show events are processed first; otherwise geometries and the scroll
    // range would still be their values from before the window grew.
    QCoreApplication::processEvents();
    auto* memo = Find<QPlainTextEdit>("Memo1");
    // 17 lines: one line ahead of the 16 data rows, each row holding 32 bytes, so 16 × 32 = 512
    // bytes and the last row starts at 0x1E0 = 480, as viewerNavigation checks.
    QCOMPARE(memo->toPlainText().count('\n') + 1, 17);
    QCOMPARE(memo->verticalScrollBar()->maximum(), 0);
    auto* goTo = Find<QPushButton>("Button5");
    // The Go button must sit wholly below the viewer, and its bottom edge, mapped into window
    // coordinates, must stay above the status bar.
    QVERIFY(goTo->geometry().top() > memo->geometry().bottom());
    QVERIFY(goTo->mapTo(form_.get(), QPoint(0, goTo->height())).y() <=
            form_->height() - form_->statusBar()->height());
  }

  // A whole disk with a partition table offers its partitions right after
  // opening: the one chosen sets the range and the geometry its boot sector
  // gives; declining keeps the whole disk, and a volume without a table asks
  // nothing.
  void partitionedDiskOffersItsPartitions() {
    // 64 MiB is 131072 sectors; partition 1 covers 24576 sectors from 2048, partition 2 covers
    // 40960 sectors (20 MiB) from 26624, and mkfs.vfat --offset formats each one in place with 4-
    // and 8-sector clusters.
    const QString disk = dir_.filePath("disk.img");
    const QString make =
        QString(
            "export PATH=$PATH:/usr/sbin:/sbin; truncate -s 64M '%1' && "
            "printf 'label: dos\nstart=2048, size=24576, type=6\nstart=26624, size=40960, "
            "type=6\n' | sfdisk -q '%1' && mkfs.vfat -F 16 -s 4 --offset 2048 '%1' 12288 && "
            "mkfs.vfat -F 16 -s 8 --offset 26624 '%1' 20480")
            .arg(disk);
    if (std::system((make + " >/dev/null 2>&1").toUtf8().constData()) != 0)
      QSKIP("sfdisk or mkfs.vfat is not available");
    QStringList offered;
    // The chooser gets the list and returns the index picked: entry 0 is the whole disk, so
    // returning 2 picks the second partition.
    form_->SetPartitionChooser([&](const QString&, const QString&, const QStringList& items) {
      offered = items;
      return 2;
    });
    form_->OpenImageFile(disk);
    QCOMPARE(offered.size(), 3);
    QCOMPARE(offered[0], StatusMessageText(StatusText::WholeDisk));
    QVERIFY2(offered[2].contains("2: FAT, 20.0 MiB"), qPrintable(offered[2]));
    // The range becomes the partition's own: 26624 through 26624 + 40960 - 1 = 67583, and its
    // 8-sector clusters select 4K at index 3.
    QCOMPARE(Find<QLineEdit>("Edit3")->text(), QString("26624"));
    QCOMPARE(Find<QLineEdit>("Edit4")->text(), QString("67583"));
    QCOMPARE(Find<QComboBox>("ComboBox3")->currentIndex(), int(kReasonDeleted));
    QCOMPARE(Find<QComboBox>("ComboBox2")->currentIndex(), int(FsType::Fat));
    QCOMPARE(Find<QComboBox>("ComboBox1")->currentIndex(), 3);  // 4K
    QVERIFY(messages_.empty());

    // Returning -1 declines, so the whole disk stays, 0 through 131071, with the repartitioned
    // reason instead of deleted.
    form_->SetPartitionChooser(
        [](const QString&, const QString&, const QStringList&) { return -1; });
    form_->OpenImageFile(disk);
    QCOMPARE(Find<QLineEdit>("Edit3")->text(), QString("0"));
    QCOMPARE(Find<QLineEdit>("Edit4")->text(), QString("131071"));
    QCOMPARE(Find<QComboBox>("ComboBox3")->currentIndex(), int(kReasonRepartitioned));

    // The bare FAT32 image has no partition table, so the chooser must never be called and the
    // range starts at 0.
    bool asked = false;
    form_->SetPartitionChooser([&](const QString&, const QString&, const QStringList&) {
      asked = true;
      return 0;
    });
    form_->OpenImageFile(fatImage_);
    QVERIFY(!asked);
    QCOMPARE(Find<QLineEdit>("Edit3")->text(), QString("0"));
  }

  // The title names the open source; opening another forgets the last
  // source's rescue result.
  void titleNamesTheOpenSource() {
    form_->show();
    const QString plain = form_->windowTitle();
    // Panel0 is given a pretend rescue result so that opening the next source can be seen to clear
    // it.
    Find<QLabel>("Panel0")->setText("Rescued file 5");
    form_->OpenImageFile(fatImage_);
    // With a source open the title is its path followed by the plain title; closing the source
    // brings back the plain title.
    QVERIFY(form_->windowTitle().startsWith(fatImage_));
    QVERIFY(form_->windowTitle().endsWith(plain));
    QVERIFY(Find<QLabel>("Panel0")->text().isEmpty());
    form_->OnCloseSource();
    QCOMPARE(form_->windowTitle(), plain);
  }

  // An image file dropped on the window opens as the Open button's would.
  void droppedImageFileOpens() {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(fatImage_)});
    // The enter event must be accepted before Qt would deliver a drop, so the test sends both in
    // the same order a real drag does.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(form_.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(form_.get(), &drop);
    QVERIFY(form_->Source().IsOpen());
    QCOMPARE(QString::fromStdString(form_->Source().displayName), fatImage_);
    // A folder is no image.
    QMimeData folder;
    folder.setUrls({QUrl::fromLocalFile(dir_.path())});
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &folder, Qt::LeftButton, {});
    // A new QEvent starts out accepted, so ignore() comes first; the flag then reads true only if
    // the window accepts the folder.
    refused.ignore();
    QCoreApplication::sendEvent(form_.get(), &refused);
    QVERIFY(!refused.isAccepted());
  }

  // Errors carry the error mark; a rescue's end and a clean backup are news.
  void messageBoxesCarryTheIconTheyMean() {
    struct Case {
      QString caption, text;
      QMessageBox::Icon icon;
    };
    // The icon follows both caption and text: the finished caption with an "Unreadable sectors"
    // line becomes a warning, and a message without a caption also gets one for the bad start
    // date.
    for (const Case& c : {
             Case{T(UiSlot::ErrorCaption), T(UiSlot::NoOutputFolder), QMessageBox::Critical},
             Case{T(UiSlot::FinishedCaption), T(UiSlot::RescuedFiles) + "5",
                  QMessageBox::Information},
             Case{T(UiSlot::FinishedCaption), T(UiSlot::RescuedFiles) + "5\nUnreadable sectors: 3",
                  QMessageBox::Warning},
             Case{T(UiSlot::PromptCaption), T(UiSlot::BackupFinished), QMessageBox::Information},
             Case{T(UiSlot::PromptCaption), T(UiSlot::BackupFinishedBadSectors),
                  QMessageBox::Warning},
             Case{QString(), QString::fromUtf8(StatusMessage(StatusText::BadStartDate)),
                  QMessageBox::Warning},
         })
      QCOMPARE(MainWindow::BoxIconFor(c.caption, c.text), c.icon);
  }

  void typeBoxesToggleTheirBitOnly() {
    // Unticking chkRAW drops 0x10 and unticking CheckBox1 drops 0x01, leaving nothing; ticking
    // CheckBox3 and CheckBox5 then gives 0x04 | 0x08 = 0x0C.
    Find<QCheckBox>("chkRAW")->click();
    QCOMPARE(form_->Settings().typeMask, 0x01u);
    Find<QCheckBox>("CheckBox1")->click();
    QCOMPARE(form_->Settings().typeMask, 0x00u);
    Find<QCheckBox>("CheckBox3")->click();
    Find<QCheckBox>("CheckBox5")->click();
    QCOMPARE(form_->Settings().typeMask, 0x0Cu);
  }

  // The boxes come from the type table: each shows its choice, the settings
  // start with the ticked ones, a tick changes that choice's bit only, and a
  // box that cannot be ticked stays out of the settings even if ticked from code.
  void typeBoxesFollowTheTypeTable() {
    // The expected start mask is recomputed from kTypeChoices, so changing a default in the table
    // needs no change to this test.
    uint32_t chosen = 0;
    for (const TypeChoice& choice : kTypeChoices)
      if (choice.chosenByDefault) chosen |= choice.bit;
    QCOMPARE(form_->Settings().typeMask, chosen);
    auto* group = Find<QGroupBox>("GroupBox1");
    // The two labels' areas count as taken before any box, so a box may overlap neither them nor
    // an earlier shown box.
    std::vector<QRect> taken = {Find<QLabel>("Label9")->geometry(),
                                Find<QLabel>("Label14")->geometry()};
    for (const TypeChoice& choice : kTypeChoices) {
      auto* box = Find<QCheckBox>(choice.boxName);
      QCOMPARE(box->parentWidget(), group);
      QCOMPARE(box->text(), QString::fromUtf8(choice.label));
      QCOMPARE(box->isEnabled(), choice.selectable);
      QCOMPARE(box->isChecked(), choice.chosenByDefault);
      QVERIFY2(group->rect().contains(box->geometry()), choice.boxName);
      // Only the boxes the classic rules show share the row now.
      if (Shown(choice, RuleSet::Classic)) {
        for (const QRect& other : taken)
          QVERIFY2(!other.intersects(box->geometry()), choice.boxName);
        taken.push_back(box->geometry());
      }
      // Each box is toggled and toggled back, so every later box starts from the same mask; a box
      // that cannot be selected must leave the mask as it was both times.
      const uint32_t before = form_->Settings().typeMask;
      box->toggle();
      QCOMPARE(form_->Settings().typeMask, choice.selectable ? before ^ choice.bit : before);
      box->toggle();
      QCOMPARE(form_->Settings().typeMask, before);
    }
  }

  // The extended rules open GIF and show HEIC and WebP; going back to the
  // classic rules locks and hides them again and takes their ticks with them,
  // while the boxes both rule sets allow keep what the user chose.
  void extendedRulesWidenTheTypeBoxes() {
    auto* group = Find<QGroupBox>("GroupBox1");
    auto* extended = Find<QCheckBox>("chkExtended");
    QCOMPARE(extended->parentWidget(), group);
    QVERIFY(!extended->isChecked());
    // The boxes whose visibility or state the rules do not account for.
    const auto astray = [&](RuleSet rules) {
      QStringList names;
      for (const TypeChoice& choice : kTypeChoices) {
        auto* box = Find<QCheckBox>(choice.boxName);
        if (box->isVisibleTo(group) != Shown(choice, rules) ||
            box->isEnabled() != Selectable(choice, rules))
          names << choice.boxName;
      }
      return names;
    };
    const char* const opened[] = {"CheckBox2", "chkHEIC", "chkWebP"};
    // The boxes shown under the rules share the row without overlapping; the
    // last one reaches the row's end (RAW keeps its whole caption when the
    // classic rules hide the boxes after it).
    const auto rowFits = [&](RuleSet rules) {
      std::vector<QRect> shown;
      for (const TypeChoice& choice : kTypeChoices)
        if (Shown(choice, rules)) shown.push_back(Find<QCheckBox>(choice.boxName)->geometry());
      for (size_t i = 0; i + 1 < shown.size(); ++i)
        if (shown[i].intersects(shown[i + 1])) return false;
      return shown.back().right() == 845;
    };
    QVERIFY(rowFits(RuleSet::Classic));
    // Under the classic rules chkRAW is the last shown box, so its 350-pixel width is what reaches
    // the row's end.
    QCOMPARE(Find<QCheckBox>("chkRAW")->width(), 350);
    QCOMPARE(astray(RuleSet::Classic), QStringList());
    for (const char* name : {"chkHEIC", "chkWebP"})
      QVERIFY(!Find<QCheckBox>(name)->isVisibleTo(group));
    Find<QCheckBox>("CheckBox3")->click();  // BMP, usable under both
    // The mask now holds the two default bits plus BMP.
    QCOMPARE(form_->Settings().typeMask, kTypeJpeg | kTypeRaw | kTypeBmp);

    extended->click();
    QCOMPARE(astray(RuleSet::Extended), QStringList());
    QVERIFY(rowFits(RuleSet::Extended));
    // Each newly opened box must come up visible, enabled and unticked before it is clicked, so
    // the extended rules tick nothing on their own.
    for (const char* name : opened) {
      auto* box = Find<QCheckBox>(name);
      QVERIFY2(box->isVisibleTo(group) && box->isEnabled() && !box->isChecked(), name);
      box->click();
    }
    QCOMPARE(form_->Settings().typeMask,
             kTypeJpeg | kTypeRaw | kTypeBmp | kTypeGif | kTypeHeic | kTypeWebp);
    Find<QCheckBox>("chkWebP")->click();
    QCOMPARE(form_->Settings().typeMask, kTypeJpeg | kTypeRaw | kTypeBmp | kTypeGif | kTypeHeic);

    // Going back to classic removes the GIF and HEIC bits; JPEG, RAW and BMP, allowed under both
    // rule sets, survive along with their ticks.
    extended->click();
    QCOMPARE(astray(RuleSet::Classic), QStringList());
    QCOMPARE(form_->Settings().typeMask, kTypeJpeg | kTypeRaw | kTypeBmp);
    for (const char* name : opened) QVERIFY2(!Find<QCheckBox>(name)->isChecked(), name);
    for (const char* name : {"CheckBox1", "CheckBox3", "chkRAW"})
      QVERIFY2(Find<QCheckBox>(name)->isChecked(), name);

    // Back again: the boxes return unticked and choose nothing by themselves.
    extended->click();
    for (const char* name : opened) QVERIFY2(!Find<QCheckBox>(name)->isChecked(), name);
    QCOMPARE(form_->Settings().typeMask, kTypeJpeg | kTypeRaw | kTypeBmp);
  }

  // The settings take the rule set from the request, like every other
  // choice: the check stores it before it looks at the output folder.
  void rescueRequestCarriesTheRuleSet() {
    // Progress windows are supplied even though this path stops before they appear; the folder
    // that does not exist makes OnStartRescue stop at NoOutputFolder.
    RecoveryProgressWindow recovery;
    SearchProgressWindow search;
    form_->SetProgressWindows(&recovery, &search);
    form_->OpenImageFile(blankImage_);
    Find<QLineEdit>("Edit2")->setText(dir_.filePath("no-such-folder"));
    for (const bool on : {true, false}) {
      Find<QCheckBox>("chkExtended")->setChecked(on);
      if (on) Find<QCheckBox>("chkHEIC")->click();
      const RuleSet rules = on ? RuleSet::Extended : RuleSet::Classic;
      // The tick on chkExtended alone does not change the settings' rule set; only OnStartRescue
      // copies it across, and it does so even though the folder check then fails.
      QVERIFY(form_->Settings().rules != rules);
      messages_.clear();
      form_->OnStartRescue();
      QCOMPARE(messages_.size(), size_t(1));
      QCOMPARE(messages_[0].text, T(UiSlot::NoOutputFolder));
      QVERIFY(form_->Settings().rules == rules);
      // With the extended rules the HEIC tick reaches the mask; in the second pass the classic
      // rules have already taken HEIC's tick away.
      QCOMPARE(form_->Settings().typeMask, kTypeJpeg | kTypeRaw | (on ? kTypeHeic : 0u));
    }
  }

  // A folder that takes no file is refused before the scan, in an error box
  // that names it and why: /proc takes none, even from root.
  void outputFolderThatTakesNoFileIsRefused() {
    RecoveryProgressWindow recovery;
    SearchProgressWindow search;
    form_->SetProgressWindows(&recovery, &search);
    form_->OpenImageFile(blankImage_);
    // /proc refuses new files even for root, so this test behaves the same whichever user runs it.
    Find<QLineEdit>("Edit2")->setText("/proc");
    messages_.clear();
    form_->OnStartRescue();
    QCOMPARE(messages_.size(), size_t(1));
    QCOMPARE(messages_[0].caption, T(UiSlot::ErrorCaption));
    QVERIFY2(messages_[0].text.startsWith(StatusMessageText(StatusText::OutputFolderNotWritable) +
                                          "/proc ("),
             qPrintable(messages_[0].text));
    // The refusal comes before the scan, so the search progress window is never shown.
    QVERIFY(!search.isVisible());
  }

  void openingARecognisedVolume() {
    form_->OpenImageFile(fatImage_);
    QVERIFY(messages_.empty());
    QVERIFY(!Find<QGroupBox>("GroupBox1")->isHidden());
    // A recognised FAT32 volume selects the first reason and a fixed file system, and both lists
    // are locked to what the boot sector says.
    QCOMPARE(Find<QComboBox>("ComboBox3")->currentIndex(), 0);
    QCOMPARE(Find<QComboBox>("ComboBox2")->currentIndex(), 1);
    QVERIFY(!Find<QComboBox>("ComboBox2")->isEnabled());
    QVERIFY(!Find<QComboBox>("ComboBox1")->isEnabled());
    QCOMPARE(Find<QComboBox>("ComboBox1")->currentText(), QString("4K"));
    QCOMPARE(form_->Source().active.clusterPhase, 0);
    QCOMPARE(Find<QLineEdit>("Edit3")->text(), QString("0"));
    // 40 MiB is 81920 sectors, so the range ends at 81919 and Panel1 reports 81920.
    QCOMPARE(Find<QLineEdit>("Edit4")->text(), QString::number(40 * 2048 - 1));
    QCOMPARE(Find<QLabel>("Panel1")->text(), T(UiSlot::TotalSectors) + QString::number(40 * 2048));
    QVERIFY(Find<QPlainTextEdit>("Memo1")->toPlainText().contains("FAT32"));
    // "Formatted" unlocks the lists and forgets the phase.
    emit Find<QComboBox>("ComboBox3")->activated(1);
    QVERIFY(Find<QComboBox>("ComboBox2")->isEnabled());
    QCOMPARE(form_->Source().active.clusterPhase, -1);
    QCOMPARE(form_->Source().active.sectorsPerCluster, 1u);  // FAT32 default for 40 MiB
    emit Find<QComboBox>("ComboBox2")->activated(2);         // NTFS
    // NTFS at 4K means 8 sectors per cluster of 512 bytes; choosing 16K at index 5 gives 32
    // sectors.
    QCOMPARE(form_->Source().active.sectorsPerCluster, 8u);
    QCOMPARE(Find<QComboBox>("ComboBox1")->currentText(), QString("4K"));
    emit Find<QComboBox>("ComboBox1")->activated(5);  // 16K
    QCOMPARE(form_->Source().active.sectorsPerCluster, 32u);
    // Setting items from code ran no handler: the phase stays as the user left it.
    form_->OnCloseSource();
    QVERIFY(Find<QGroupBox>("GroupBox1")->isHidden());
    QVERIFY(Find<QPlainTextEdit>("Memo1")->toPlainText().isEmpty());
  }

  void openingAVolumeWithoutBootSector() {
    form_->OpenImageFile(blankImage_);
    // Without a boot sector the window selects reason index 2, file-system index 4 and cluster
    // index 0 by itself.
    QCOMPARE(Find<QComboBox>("ComboBox3")->currentIndex(), 2);
    QCOMPARE(Find<QComboBox>("ComboBox2")->currentIndex(), 4);
    QCOMPARE(Find<QComboBox>("ComboBox1")->currentIndex(), 0);
    QCOMPARE(Find<QLineEdit>("Edit4")->text(), QString("2047"));
    QCOMPARE(Find<QLabel>("Panel1")->text(), T(UiSlot::TotalSectors) + "2048");
    // Choosing reason 0 needs a known file system, so the window shows one error and falls back to
    // reason 1 with the cluster list unlocked.
    emit Find<QComboBox>("ComboBox3")->activated(0);
    QCOMPARE(messages_.size(), size_t(1));
    QCOMPARE(messages_[0].text, T(UiSlot::FileSystemUnknownForReason));
    QCOMPARE(messages_[0].caption, T(UiSlot::ErrorCaption));
    QCOMPARE(Find<QComboBox>("ComboBox3")->currentIndex(), 1);
    QVERIFY(Find<QComboBox>("ComboBox1")->isEnabled());
  }

  void openingFailures() {
    // Each says why, as the system put it.
    const QString missing = QString(" ") + std::strerror(ENOENT);
    form_->OpenImageFile(dir_.filePath("nothing-here.img"));
    QCOMPARE(messages_.back().text, T(UiSlot::ImageOpenFailed) + missing);
    form_->OpenDrive("/dev/snapsalvage-no-such-device", "none");
    QCOMPARE(messages_.back().text, T(UiSlot::DriveOpenFailed) + missing);
    QVERIFY(Find<QGroupBox>("GroupBox1")->isHidden());
    // A drive the user may not read says so, and what to do about it. A
    // device node nobody may read stands in for a card without the right.
    if (geteuid() != 0) {
      form_->OpenDrive("/dev/mem", "memory");
      QCOMPARE(messages_.back().text,
               T(UiSlot::DriveOpenFailed) + " " + StatusMessageText(StatusText::DriveAccessDenied));
    }
  }

  void viewerNavigation() {
    form_->OpenImageFile(blankImage_);
    auto* edit1 = Find<QLineEdit>("Edit1");
    // At sector 0 the buttons that move backwards or go to the first sector start disabled.
    QVERIFY(!Find<QPushButton>("Button3")->isEnabled());
    QVERIFY(!Find<QPushButton>("Button8")->isEnabled());
    // Keys go to Edit1: PageUp at sector 0 stays at 0, and Down moves one sector and writes it
    // back into the edit.
    QTest::keyClick(edit1, Qt::Key_PageUp);
    QCOMPARE(form_->CurrentSector(), int64_t(0));
    QTest::keyClick(edit1, Qt::Key_Down);
    QCOMPARE(form_->CurrentSector(), int64_t(1));
    QCOMPARE(edit1->text(), QString("1"));
    edit1->setText("7");
    QTest::keyClick(edit1, Qt::Key_Return);
    QTest::keyClick(edit1, Qt::Key_PageUp);
    QCOMPARE(form_->CurrentSector(), int64_t(0));
    edit1->setText("2044");
    Find<QPushButton>("Button5")->click();
    // PageDown from 2044 stops at 2047, the last sector of the 2048, which then disables the
    // forward and last-sector buttons; Down stays there too.
    QTest::keyClick(edit1, Qt::Key_PageDown);
    QCOMPARE(form_->CurrentSector(), int64_t(2047));
    QVERIFY(!Find<QPushButton>("Button4")->isEnabled());
    QVERIFY(!Find<QPushButton>("Button9")->isEnabled());
    QTest::keyClick(edit1, Qt::Key_Down);
    QCOMPARE(form_->CurrentSector(), int64_t(2047));
    // Text that is no number, a negative sector, and 2048 (one past the end) each give exactly one
    // SectorOutOfRange message and leave the viewer where it was.
    for (const char* bad : {"abc", "-5", "2048"}) {
      messages_.clear();
      edit1->setText(bad);
      Find<QPushButton>("Button5")->click();
      QCOMPARE(messages_.size(), size_t(1));
      QCOMPARE(messages_[0].text, T(UiSlot::SectorOutOfRange));
      QCOMPARE(form_->CurrentSector(), int64_t(2047));
    }
    Find<QPushButton>("Button8")->click();
    QCOMPARE(form_->CurrentSector(), int64_t(0));
    Find<QPushButton>("Button9")->click();
    QCOMPARE(form_->CurrentSector(), int64_t(2047));
    const QStringList lines = Find<QPlainTextEdit>("Memo1")->toPlainText().split('\n');
    QCOMPARE(lines.size(), 17);
    // The last row of an all-zero sector is offset 1E0, sixteen groups of two zero bytes each,
    // then 32 dots for the unprintable bytes.
    QCOMPARE(lines[16], QString("1E0: ") + QString("0000 ").repeated(16) + QString(32, '.'));
  }

  void statusBarLinkOpensRightOfSixHundredFifty() {
    WriteDataFile(dir_.filePath("link.dll"), "\r\n\r\n\r\nhttps://example.org/help");
    QVERIFY(StartUp(*form_, dir_.filePath("link.dll").toStdString(),
                    [](const QString&, const QString&) {}));
    form_->show();
    // Waiting for the window to be exposed gives the status bar its real geometry, which the
    // clicks below depend on.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QStatusBar* bar = form_->statusBar();
    // Clicks at x = 650 and to its left open nothing; x = 651 opens the URL from the data file's
    // fourth line, exactly once.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(650, 10));
    QCOMPARE(opened_.size(), size_t(0));
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(651, 10));
    QCOMPARE(opened_.size(), size_t(1));
    QCOMPARE(opened_[0], QUrl("https://example.org/help"));
  }

  void textsFollowTheLocale() {
    struct Case {
      const char* locale;
      const char* slot2;
      const char* extended;
    };
    for (const auto& [locale, slot2, extended] :
         {Case{"zh_CN.UTF-8", "打开分区", "更多格式（扩展规则）"},
          Case{"zh_TW.UTF-8", "打開分區", "更多格式（擴展規則）"},
          Case{"en_US.UTF-8", "Open Drive", "More formats (extended rules)"}}) {
      // Texts are read when dllInitFace runs and applied when a window is built, so each locale
      // needs both calls and a new window.
      setenv("LC_ALL", locale, 1);
      dllInitFace("");
      NewWindow();
      QCOMPARE(Find<QPushButton>("Button1")->text(), QString::fromUtf8(slot2));
      QCOMPARE(Find<QComboBox>("ComboBox3")->itemText(0), T(UiSlot::ReasonDeleted));
      QCOMPARE(Find<QCheckBox>("chkExtended")->text(), QString::fromUtf8(extended));
      // The toolkit's own buttons and dialogs speak the same language.
      if (InstallToolkitTranslations()) {
        const QString ok = QCoreApplication::translate("QPlatformTheme", "OK");
        QCOMPARE(ok == "OK", std::string(locale).starts_with("en"));
      }
    }
    // The C locale and its texts are restored so that anything running after this test sees the
    // same language as initTestCase set up.
    setenv("LC_ALL", "C", 1);
    dllInitFace("");
  }
};

// QTEST_MAIN supplies main with the application object the widgets need; the .moc include is
// required because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
