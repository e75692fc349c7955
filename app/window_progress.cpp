/*
 * Forwards each search and recovery view the scan engine sends to the matching progress window,
 * and runs the Qt event loop when asked so the windows repaint and handle their buttons.
 */
#include "app/window_progress.h"

#include <QCoreApplication>

#include "app/progress_windows.h"

namespace snapsalvage {

WindowProgress::WindowProgress(RecoveryProgressWindow* recovery, SearchProgressWindow* search,
                               ScanControl& control)
    : recovery_(recovery), search_(search) {
  // Both windows get the shared ScanControl before any view arrives: the recovery window the whole
  // control, the search window only its searchCancelled flag.
  recovery_->SetControl(&control);
  search_->SetCancelFlag(&control.searchCancelled);
}

void WindowProgress::SearchShown(const SearchView& view) {
  search_->ShowView(view);
  search_->show();
}

void WindowProgress::SearchChanged(const SearchView& view) {
  search_->ShowView(view);
}

void WindowProgress::SearchClosed() {
  search_->close();
}

void WindowProgress::RecoveryShown(const RecoveryView& view) {
  recovery_->ShowView(view);
  recovery_->show();
}

void WindowProgress::RecoveryChanged(const RecoveryView& view) {
  recovery_->ShowView(view);
}

void WindowProgress::RecoveryClosed() {
  recovery_->hide();
}

void WindowProgress::ProcessPendingEvents() {
  QCoreApplication::processEvents();
}

}  // namespace snapsalvage
