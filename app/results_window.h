#pragma once

#include <QDialog>

#include "operations/rescue_report.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace snapsalvage {

// What a rescue wrote, one row per file of its report, and a picture of the
// chosen file read back from the output folder (none for a scan-only run,
// whose files do not exist, nor for what no image reader takes).
class ResultsWindow : public QDialog {
  Q_OBJECT
 public:
  explicit ResultsWindow(RescueReport report, QWidget* parent = nullptr);

  // Fills the preview and details for a row of the list; -1 clears them.
  void ShowFile(int row);

 private:
  // The picture of the file, the preview beside a raw file, or else its
  // first bytes.
  void ShowPreview(const RescuedRecord& file);

  RescueReport report_;
  QLabel *listLabel_, *previewLabel_, *preview_, *details_, *previewCount_;
  QListWidget* list_;
  QPushButton* closeButton_;
};

}  // namespace snapsalvage
