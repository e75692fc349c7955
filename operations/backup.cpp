#include "operations/backup.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "operations/rescue.h"
#include "operations/run_clock.h"
#include "scan/output_folder.h"
#include "scan/rescued_output.h"
#include "source/storage_identity.h"
#include "source/write_fully.h"
#include "texts/status_texts.h"
#include "texts/ui_text_table.h"

namespace snapsalvage {

namespace {

std::string ParentFolder(const std::string& path);
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The image file being written; closed on every way out. A new image (or
// one that replaces a file) is written under a temporary name beside it and
// takes its name only when kept, so an image whose copy was killed never
// looks complete. A device named as the target is written in place.
class TargetFile {
 public:
  TargetFile(const std::string& path, bool replaceExisting) {
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      error_ = EISDIR;
      return;
    }
    // A device the user named (a disk to clone onto, /dev/null) is the
    // target itself, reached through any link such as /dev/disk/by-id/.
    if (exists && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
      fd_ = replaceExisting ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
      error_ = fd_ >= 0 ? 0 : (replaceExisting ? errno : EEXIST);
      return;
    }
    if (!folder_.Open(ParentFolder(path))) {
      error_ = errno;
      return;
    }
    name_ = BaseName(path);
    switch (folder_.StateOf(name_)) {
      case OutputFolder::NameState::Free:
        break;
      case OutputFolder::NameState::RegularFile:
        if (!replaceExisting) {
          error_ = EEXIST;
          return;
        }
        break;
      case OutputFolder::NameState::HeldByOther:
        // A link to a file, a pipe, a socket: never opened or replaced.
        error_ = ELOOP;
        return;
    }
    fd_ = folder_.CreateTemporary(name_);
    error_ = fd_ >= 0 ? 0 : errno;
    temporary_ = fd_ >= 0;
  }
  ~TargetFile() {
    Close();
    Discard();
  }
  bool IsOpen() const { return fd_ >= 0; }
  int Error() const { return error_; }
  // Cuts the image to what was copied. A device as the target has no length
  // to cut, which is no failure.
  void CutTo(int64_t bytes) {
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) (void)ftruncate(fd_, bytes);
  }
  // Reserves the whole image up front, so that a full disk shows now.
  bool Reserve(int64_t bytes) {
    if (bytes <= 0) return true;
    int rc = posix_fallocate(fd_, 0, bytes);
    if (rc == EOPNOTSUPP || rc == EINVAL) rc = ftruncate(fd_, bytes) == 0 ? 0 : errno;
    error_ = rc;
    return rc == 0;
  }
  bool Write(const uint8_t* data, size_t size) { return WriteFully(fd_, data, size); }
  bool Close() {
    if (fd_ < 0) return true;
    const bool ok = close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  // The image takes its name (closed first); false when it cannot.
  bool Keep() {
    if (!temporary_) return true;
    if (!folder_.Commit(name_)) return false;
    temporary_ = false;
    return true;
  }
  void Discard() {
    if (!temporary_) return;
    folder_.Discard(name_);
    temporary_ = false;
  }

 private:
  OutputFolder folder_;
  std::string name_;
  bool temporary_ = false;  // written under the temporary name of name_
  int fd_ = -1;
  int error_ = 0;
};

std::string ParentFolder(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return dirname(copy.data());
}

}  // namespace

UiSlot CheckBackupRange(const SourceDevice& source, const std::string& firstText,
                        const std::string& lastText, ScanSettings& settings) {
  settings.firstSector = ParseSectorNumber(firstText);
  settings.lastSector = ParseSectorNumber(lastText);
  if (settings.firstSector < 0 || settings.firstSector > settings.lastSector ||
      settings.lastSector > source.active.lastSector)
    return UiSlot::BackupRangeInvalid;
  return UiSlot::None;
}

bool IsBackupTargetOnSource(const SourceDevice& source, const std::string& targetPath) {
  if (IsOnSourceStorage(source, ParentFolder(targetPath))) return true;
  struct stat st {};
  if (stat(targetPath.c_str(), &st) != 0) return false;
  // A block device as the target is written itself, not its folder's file
  // system: it must not share storage with the source (a loop over the
  // source image, a partition of the source disk).
  if (S_ISBLK(st.st_mode) && source.storage.Overlaps(SourceStorage(st))) return true;
  dev_t device{};
  ino_t inode{};
  return source.IsOpen() && source.source->FileIdentity(device, inode) &&
         IsSameFile(targetPath, device, inode);
}

std::string UnknownBackupTargetStorage(const SourceDevice& source, const std::string& targetPath) {
  return CheckOutputStorage(source, ParentFolder(targetPath)).unknownMount;
}

std::string BackupFailureText(const BackupOutcome& outcome) {
  switch (outcome.error) {
    case ENOENT:
    case ENOTDIR:
      return StatusMessage(StatusText::BackupTargetMissingFolder);
    case EISDIR:
      return StatusMessage(StatusText::BackupTargetIsFolder);
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return StatusMessage(StatusText::BackupTargetNotWritable);
    case EEXIST:
      return StatusMessage(StatusText::BackupTargetExists);
    case ELOOP:
      return StatusMessage(StatusText::NameHeldByOther);
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
    case 0:
      return UiText(UiSlot::NoSpaceForImage);
    default:
      return std::string(UiText(UiSlot::ImageWriteFailed)) + " " + std::strerror(outcome.error);
  }
}

BackupOutcome BackupToImage(SourceDevice& source, const ScanSettings& settings,
                            const std::string& targetPath, bool replaceExisting,
                            ScanObserver& observer, ScanControl& control) {
  BackupOutcome outcome;
  const int64_t b = source.active.bytesPerSector;
  const int64_t first = settings.firstSector, last = settings.lastSector;
  const int64_t total = last - first + 1;
  SearchView view;
  view.caption = UiText(UiSlot::BackupCaption);
  view.source = std::string(UiText(UiSlot::SourceName)) + source.displayName;
  view.sector = UiText(UiSlot::CreatingImage);
  view.percent = UiText(UiSlot::WaitAMoment);
  view.button = UiText(UiSlot::CancelButton);
  observer.SearchShown(view);

  TargetFile target(targetPath, replaceExisting);
  observer.ProcessPendingEvents();
  const bool created = target.IsOpen();
  if (!created || !target.Reserve(total * b)) {
    outcome.result = created ? BackupResult::NoSpace : BackupResult::CannotCreate;
    outcome.error = target.Error();
    // Whatever it could not size is no image: leave nothing behind (the
    // temporary goes with the target).
    control.searchCancelled = true;
    observer.SearchClosed();
    return outcome;
  }
  control.searchCancelled = false;
  std::vector<uint8_t> sector(static_cast<size_t>(b));
  bool writeFailed = false;
  int64_t current = first;
  const RunClock clock;
  while (!control.searchCancelled && current <= last && !writeFailed) {
    view.sector = std::string(UiText(UiSlot::ProgressSector)) + std::to_string(current);
    view.percent = std::string(UiText(UiSlot::BackupPercent)) + PercentText(current - first, total);
    view.timing = clock.Line(static_cast<double>(current - first) / static_cast<double>(total),
                             (current - first) * b);
    view.third = outcome.badSectors > 0
                     ? std::string(UiText(UiSlot::ErrorCount)) + std::to_string(outcome.badSectors)
                     : "";
    observer.SearchChanged(view);
    observer.ProcessPendingEvents();
    const int64_t n = std::min(kReadAheadBytes / b, last + 1 - current);
    const int32_t bytes = static_cast<int32_t>(n * b);
    // The batch straight from the read-ahead window: no second copy.
    if (const uint8_t* batch = PeekSourceCached(source, bytes, current * b, last)) {
      writeFailed = !target.Write(batch, static_cast<size_t>(bytes));
      if (!writeFailed) current += n;
      continue;
    }
    for (int64_t i = 0; i < n && !writeFailed; ++i) {
      if (SeekSource(source, current * b, 0) != current * b ||
          !ReadDirect(source, sector.data(), static_cast<int32_t>(b))) {
        std::memset(sector.data(), 0, sector.size());
        ++outcome.badSectors;
      }
      writeFailed = !target.Write(sector.data(), sector.size());
      if (!writeFailed) ++current;
    }
  }
  outcome.copiedSectors = current - first;
  // The image was reserved at its full length: one that did not get every
  // sector would otherwise look complete.
  if (writeFailed || current <= last) target.CutTo(outcome.copiedSectors * b);
  // Cut to what it holds, a stopped image keeps its name too, as the end
  // message says.
  writeFailed = !target.Close() || writeFailed;
  writeFailed = !target.Keep() || writeFailed;
  if (writeFailed)
    outcome.result = BackupResult::WriteFailed;
  else if (control.searchCancelled)
    outcome.result = BackupResult::Cancelled;
  else
    outcome.result =
        outcome.badSectors > 0 ? BackupResult::FinishedBadSectors : BackupResult::Finished;
  control.searchCancelled = true;
  observer.SearchClosed();
  return outcome;
}

}  // namespace snapsalvage
