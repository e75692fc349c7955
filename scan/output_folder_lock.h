#pragma once

#include <string>

namespace snapsalvage {

// Holds an output folder for one rescue, so that a second rescue into the
// same folder cannot replace the first one's files and report. The hold is
// an advisory lock on the folder itself: nothing is written into the folder
// for it, and it goes with the process however the process ends.
class OutputFolderLock {
 public:
  OutputFolderLock() = default;
  ~OutputFolderLock();
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;

  // False when another rescue holds the folder; `holder` then names it (its
  // process number and command line) when it can be found out. A folder
  // that cannot be opened to be locked is not refused here: the writes
  // themselves will tell what is wrong with it.
  bool Acquire(const std::string& folder, std::string& holder);

 private:
  int fd_ = -1;
};

}  // namespace snapsalvage
