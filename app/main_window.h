#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <array>
#include <functional>

#include "operations/rescue.h"
#include "operations/rescue_report.h"
#include "settings/data_file.h"
#include "settings/scan_settings.h"
#include "settings/type_choices.h"
#include "source/cluster_choices.h"
#include "source/source_device.h"
#include "texts/ui_slot.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace snapsalvage {

class RecoveryProgressWindow;
class ResultsWindow;
class SearchProgressWindow;

// The main window: the user's choices for a rescue, the open source and the
// sector viewer. It owns ScanSettings, the SourceDevice and the CandidateList
// for the life of the process; the engine does the work.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  void SetProgressWindows(RecoveryProgressWindow* recovery, SearchProgressWindow* search);
  void ApplyUiTexts();
  void SetDataFileValues(const DataFileValues& values) { dataValues_ = values; }

  // Messages go through here so that tests can answer them without a modal box.
  using MessageSink = std::function<void(const QString& caption, const QString& text)>;
  void SetMessageSink(MessageSink sink) { showMessage_ = std::move(sink); }
  // The icon a message box shows: an error's mark only for errors.
  static QMessageBox::Icon BoxIconFor(const QString& caption, const QString& text);
  // Yes/No questions, for the same reason.
  using QuestionSink = std::function<bool(const QString& caption, const QString& text)>;
  void SetQuestionSink(QuestionSink sink) { askQuestion_ = std::move(sink); }
  // The shell's "open" of a folder or link; replaceable for the same reason.
  using UrlOpener = std::function<void(const QUrl& url)>;
  void SetUrlOpener(UrlOpener opener) { openUrl_ = std::move(opener); }
  // Which part of a disk with a partition table to scan: the index among
  // items (0 the whole disk), -1 when declined; replaceable for the same reason.
  using PartitionChooser =
      std::function<int(const QString& caption, const QString& text, const QStringList& items)>;
  void SetPartitionChooser(PartitionChooser chooser) { choosePartition_ = std::move(chooser); }

  // The open actions after their dialogs: tests and the handlers share them.
  void OpenDrive(const QString& path, const QString& displayText);
  void OpenImageFile(const QString& path);
  void OnCloseSource();
  void OnStartRescue();
  void OnBackup();  // asks for the target, then BackupTo
  void BackupTo(const QString& targetPath);
  bool ShowSector(int64_t n);
  void GoTo();

  // The drive list again, from the devices there are now; the choice stays
  // on the same device while it is there.
  void RefreshDriveList();
  // The results of the last rescue, while their window is open.
  ResultsWindow* Results() const;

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
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The widgets are made group by group in reading order, which is also the
  // tab order.
  void BuildControls();
  void BuildSourceRow(QWidget* client);
  void BuildTypeRow(QWidget* group);
  void BuildOutputRow(QWidget* group);
  void BuildGeometryRow(QWidget* group);
  void BuildLimitRows(QWidget* group);
  void BuildSectorViewer(QWidget* client);
  void BuildStatusBar();
  void LoadInitialValues();
  void OnFirstShow();
  void FillDriveList();
  void BuildShortcuts();
  void ShowResults(RescueReport report);
  void ShowTitle();
  // Hidden while a rescue or a backup runs, the window comes back where it
  // was: some window managers place a window shown again anew.
  void HideForWork();
  void ShowAfterWork();
  void FinishOpening(const OpenOutcome& outcome, const QString& displayName);
  // Offers the partitions of a disk with a table; the outcome of the volume chosen.
  OpenOutcome OfferPartitions(const OpenOutcome& outcome);
  void SyncGeometryLists();
  void ShowError(UiSlot slot);
  // Whether to write where the storage cannot be told, after why not.
  bool AskWriteThereAnyway(const QString& why);
  // Says in the status line that files go to the Pictures folder while the
  // output field holds that default; clears the line otherwise.
  void ShowOutputNote();
  void SetTypeBit(uint32_t bit, bool on);
  void ApplyRules(RuleSet rules);
  void OnOpenDrive();
  void OnOpenImageFile();
  void OnBrowseOutputFolder();
  void OnViewOutputFolder();
  void OnMoreToggled(bool down);
  void OnReasonChosen(int item);
  void OnFileSystemChosen(int item);
  void OnClusterSizeChosen(int item);
  void OnSectorKey(int key);
  void SetViewerEnabled(bool enabled);

  ScanSettings settings_;
  SourceDevice source_;
  ClusterChoices choices_;
  CandidateList candidates_;
  DataFileValues dataValues_;
  std::string executableFolder_;
  // The default output folder when it lies in the Pictures folder (installed
  // system-wide); empty when it is the executable's folder.
  std::string picturesOutput_;
  int64_t currentSector_ = 0;
  // The rule set the window offers; the settings take it with the request.
  RuleSet rules_ = RuleSet::Classic;
  bool shownOnce_ = false;
  MessageSink showMessage_;
  QuestionSink askQuestion_;
  UrlOpener openUrl_;
  PartitionChooser choosePartition_;
  RecoveryProgressWindow* recovery_ = nullptr;
  SearchProgressWindow* search_ = nullptr;
  QPointer<ResultsWindow> results_;
  QPoint placeBeforeWork_;
  int expandedHeight_ = 0;

  // The source row.
  QLabel *stepsLabel_, *driveLabel_;
  QComboBox* driveList_;
  QPushButton *openDriveButton_, *openImageButton_, *closeSourceButton_;
  // The rescue group, shown while a source is open.
  QGroupBox* rescueGroup_;
  QLabel *basicTypesLabel_, *moreTypesLabel_;
  std::array<QCheckBox*, kTypeChoices.size()> typeBoxes_;  // in kTypeChoices order
  QLabel* outputFolderLabel_;
  QLineEdit* outputFolderEdit_;
  QPushButton *browseOutputButton_, *viewOutputButton_;
  QLabel *reasonLabel_, *fileSystemLabel_, *clusterSizeLabel_;
  QComboBox *reasonList_, *fileSystemList_, *clusterSizeList_;
  QLabel* photoTimeLabel_;
  QLineEdit *dateFromEdit_, *dateToEdit_;
  QCheckBox *undatedBox_, *extendedBox_;
  QLabel* rangeLabel_;
  QLineEdit *firstSectorEdit_, *lastSectorEdit_;
  QPushButton *rescueButton_, *backupButton_;
  // The sector viewer, below the fold until "More" is down.
  QPushButton* moreButton_;
  QPlainTextEdit* sectorView_;
  QPushButton *firstSectorButton_, *previousSectorButton_, *nextSectorButton_, *lastSectorButton_;
  QLabel* sectorLabel_;
  QLineEdit* sectorEdit_;
  QPushButton* goToButton_;
  QLabel* statusPanels_[4];
};

}  // namespace snapsalvage
