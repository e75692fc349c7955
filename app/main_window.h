#pragma once

#include <QMainWindow>
#include <QUrl>
#include <functional>

#include "settings/data_file.h"
#include "settings/scan_settings.h"
#include "operations/rescue.h"
#include "source/cluster_choices.h"
#include "source/source_device.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace snapsalvage {

class TForm2;
class TForm3;

// The main window: the user's choices for a rescue, the open source and the
// sector viewer. It owns ScanSettings, the SourceDevice and the CandidateList
// for the life of the process; the engine does the work.
class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  void SetProgressWindows(TForm2* recovery, TForm3* search);
  void ApplyUiTexts();
  void SetDataFileValues(const DataFileValues& values) { dataValues_ = values; }

  // Messages go through here so that tests can answer them without a modal box.
  using MessageSink = std::function<void(const QString& caption, const QString& text)>;
  void SetMessageSink(MessageSink sink) { showMessage_ = std::move(sink); }
  // Yes/No questions, for the same reason.
  using QuestionSink = std::function<bool(const QString& caption, const QString& text)>;
  void SetQuestionSink(QuestionSink sink) { askQuestion_ = std::move(sink); }
  // The shell's "open" of a folder or link; replaceable for the same reason.
  using UrlOpener = std::function<void(const QUrl& url)>;
  void SetUrlOpener(UrlOpener opener) { openUrl_ = std::move(opener); }

  // The open actions after their dialogs: tests and the handlers share them.
  void OpenDrive(const QString& path, const QString& displayText);
  void OpenImageFile(const QString& path);
  void Button2Click();   // close the source
  void Button12Click();  // the rescue
  void Button11Click();  // backup, after asking for the target
  void BackupTo(const QString& targetPath);
  bool ShowSector(int64_t n);
  void GoTo();

  SourceDevice& Source() { return source_; }
  const ScanSettings& Settings() const { return settings_; }
  const CandidateList& Candidates() const { return candidates_; }
  int64_t CurrentSector() const { return currentSector_; }

  // The date fields use the system's short date format.
  static QString DateText(double value);
  static double ParseDateText(const QString& text, double emptyValue);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void FormCreate();
  void FormShow();
  void FillDriveList();
  void CommonEndOfOpening(const OpenOutcome& outcome, const QString& displayName);
  void SyncGeometryLists();
  void ShowError(int slot);
  void SetTypeBit(uint32_t bit, bool on);
  void Button1Click();
  void Button10Click();
  void Button6Click();
  void Button7Click();
  void SpeedButton1Click(bool down);
  void ComboBox1Click(int item);
  void ComboBox2Click(int item);
  void ComboBox3Click(int item);
  void Edit1Key(int key);
  void SetViewerEnabled(bool enabled);

  ScanSettings settings_;
  SourceDevice source_;
  ClusterChoices choices_;
  CandidateList candidates_;
  DataFileValues dataValues_;
  std::string executableFolder_;
  int64_t currentSector_ = 0;
  bool shownOnce_ = false;
  MessageSink showMessage_;
  QuestionSink askQuestion_;
  UrlOpener openUrl_;
  TForm2* recovery_ = nullptr;
  TForm3* search_ = nullptr;

  QLabel *label5_, *label12_, *label9_, *label14_, *label2_, *label8_, *label7_, *label6_, *label4_,
      *label3_, *label1_;
  QComboBox *driveComboBox1_, *comboBox3_, *comboBox2_, *comboBox1_;
  QPushButton *button1_, *button10_, *button2_, *button6_, *button7_, *button12_, *button11_,
      *speedButton1_, *button8_, *button3_, *button4_, *button9_, *button5_;
  QGroupBox* groupBox1_;
  QCheckBox *checkBox1_, *checkBox2_, *checkBox3_, *checkBox4_, *checkBox5_, *chkRAW_, *checkBox7_;
  QLineEdit *edit2_, *edit5_, *edit6_, *edit3_, *edit4_, *edit1_;
  QPlainTextEdit* memo1_;
  QLabel* panels_[4];
};

}  // namespace snapsalvage
