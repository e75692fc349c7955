#include "scan/rescued_output.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "scan/date_time.h"
#include "scan/output_folder.h"
#include "source/storage_identity.h"
#include "source/write_fully.h"

namespace snapsalvage {

std::string RescuedFileName(int64_t startOffset) {
  uint64_t v = static_cast<uint64_t>(startOffset / 512);
  std::string name(8, 'A');
  for (int i = 7; i >= 0; --i) {
    name[static_cast<size_t>(i)] = static_cast<char>('A' + v % 26);
    v /= 26;
  }
  return name;
}

std::string RescuedFilePath(const ScanContext& context, int64_t startOffset,
                            const char* extension) {
  return context.settings.outputFolder + RescuedFileName(startOffset) + extension;
}

std::string DamagedFilePath(const ScanContext& context, int64_t startOffset,
                            const char* extension) {
  return context.settings.outputFolder + kDamagedFolder + RescuedFileName(startOffset) + extension;
}

std::vector<ByteRun> ByteRunsOf(std::span<const Extent> extents) {
  std::vector<ByteRun> runs;
  runs.reserve(extents.size());
  int64_t done = 0;
  for (const Extent& extent : extents) {
    runs.push_back({done, extent.offset, extent.length});
    done += extent.length;
  }
  return runs;
}

namespace {

std::string LeafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TypeOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

void SortByPlace(std::vector<RescuedRecord>& records) {
  const auto firstByte = [](const RescuedRecord& record) {
    return record.runs.empty() ? INT64_MAX : record.runs.front().imageOffset;
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const RescuedRecord& a, const RescuedRecord& b) {
                     const int64_t x = firstByte(a), y = firstByte(b);
                     return x != y ? x < y : a.name < b.name;
                   });
}

void RescueOutput::Forget(const std::string& name) {
  owed_.erase(name);
  const auto found = byName_.find(name);
  if (found == byName_.end()) return;
  const size_t index = found->second;
  byName_.erase(found);
  if (index + 1 != records_.size()) {
    records_[index] = std::move(records_.back());
    byName_[records_[index].name] = index;
  }
  records_.pop_back();
}

// Bytes of rescued files waiting for the hasher.
constexpr size_t kHashBytesInFlight = 4u << 20;

void RescueOutput::HashInBackground() {
  if (!hasher_) hasher_ = std::make_unique<BackgroundHasher>(kHashBytesInFlight);
}

void RescueOutput::TakeDigests() {
  if (owed_.empty()) return;
  hasher_->Wait();
  for (auto& [name, file] : owed_) records_[byName_.at(name)].sha256 = file->hex;
  owed_.clear();
}

const std::vector<RescuedRecord>& RescueOutput::Records() {
  TakeDigests();
  return records_;
}

std::vector<RescuedRecord> RescueOutput::TakeRecords() {
  TakeDigests();
  byName_.clear();
  std::vector<RescuedRecord> taken = std::move(records_);
  records_.clear();
  return taken;
}

bool RescueOutput::Deliver(ScanContext& context, const std::string& path, bool count,
                           std::vector<ByteRun> runs, const Producer& produce) {
  outputFolder_ = context.settings.outputFolder;
  const std::string name = NameOf(path);
  // Whatever happens next, the file that stood under this name is gone.
  Forget(name);
  if (!Open(context, path)) {
    ++context.failedWrites;
    return false;
  }
  // Every rescued byte passes through the hash: OpenSSL's SHA-256 uses the
  // processor's SHA instructions and keeps pace with the disk; with a hasher
  // it costs this thread only a copy.
  const std::shared_ptr<BackgroundHasher::File> owed = hasher_ ? hasher_->Start() : nullptr;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(
      owed ? nullptr : EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool hashed = owed || (hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1);
  int64_t size = 0;
  const bool produced = produce([&](std::span<const uint8_t> bytes) {
    if (owed)
      hasher_->Add(owed, bytes);
    else
      hashed = hashed && EVP_DigestUpdate(hash.get(), bytes.data(), bytes.size()) == 1;
    size += static_cast<int64_t>(bytes.size());
    return Put(bytes);
  });
  std::string hex;
  if (owed)
    hasher_->End(owed);
  else if (hashed)
    hex = FinishSha256(hash.get());
  hashed = owed || !hex.empty();
  if (!Close(produced && hashed)) {
    ++context.failedWrites;
    return false;
  }
  if (count) ++context.savedFiles;
  context.savedBytes += size;
  if (owed) owed_.emplace(name, owed);
  byName_[name] = records_.size();
  records_.push_back({name, TypeOf(name), size, std::move(hex), kNoTime, std::move(runs), false});
  return true;
}

void RescueOutput::Stamp(const std::string& path, double dateTime) {
  SetTime(path, dateTime);
  if (dateTime <= 0) return;
  const auto found = byName_.find(NameOf(path));
  if (found != byName_.end()) records_[found->second].shootingTime = dateTime;
}

std::string RescueOutput::NameOf(const std::string& path) const {
  if (!outputFolder_.empty() && path.size() > outputFolder_.size() &&
      path.starts_with(outputFolder_))
    return path.substr(outputFolder_.size());
  return LeafOf(path);
}

void RescueOutput::MarkVerdict(const std::string& path, Verdict verdict) {
  const auto found = byName_.find(NameOf(path));
  if (found != byName_.end()) records_[found->second].verdict = verdict;
}

void RescueOutput::MarkReassembled(const std::string& path) {
  const auto found = byName_.find(NameOf(path));
  if (found != byName_.end()) records_[found->second].reassembled = true;
}

void RescueOutput::MarkTruncated(const std::string& path) {
  const auto found = byName_.find(NameOf(path));
  if (found != byName_.end()) records_[found->second].truncated = true;
}

namespace {

// Never replace the source: an image file may sit in the output folder.
bool IsTheSource(const ScanContext& context, const std::string& path) {
  dev_t device{};
  ino_t inode{};
  return context.source.IsOpen() && context.source.source->FileIdentity(device, inode) &&
         IsSameFile(path, device, inode);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The output's damaged folder is made when its first file comes: inside the
// output folder, and never through a link standing under its name.
bool OpenFolder(OutputFolder& folder, const ScanContext& context, const std::string& path) {
  const std::string& output = context.settings.outputFolder;
  if (path != output + kDamagedFolder) return folder.Open(path);
  OutputFolder parent;
  if (!parent.Open(output)) return false;
  std::string name = kDamagedFolder;
  name.pop_back();
  if (mkdirat(parent.Descriptor(), name.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return folder.OpenInside(parent, name);
}

// Names are predictable, so anything may already stand under one: a link to
// another file or to a device over the source among them. Only a regular
// file is ever replaced, and only by renaming a complete file over it.
class DiskOutput final : public RescueOutput {
 protected:
  bool Open(ScanContext& context, const std::string& path) override {
    const std::string folder = FolderOf(path);
    if (folder != folderPath_) {
      folderPath_.clear();
      if (!OpenFolder(folder_, context, folder)) return false;
      folderPath_ = folder;
    }
    name_ = LeafOf(path);
    replacing_ = false;
    switch (folder_.StateOf(name_)) {
      case OutputFolder::NameState::HeldByOther:
        ++context.namesRefused;
        return false;
      case OutputFolder::NameState::RegularFile:
        if (IsTheSource(context, path)) return false;
        replacing_ = true;
        break;
      case OutputFolder::NameState::Free:
        break;
    }
    fd_ = folder_.CreateTemporary(name_);
    return fd_ >= 0;
  }

  bool Put(std::span<const uint8_t> bytes) override {
    return WriteFully(fd_, bytes.data(), bytes.size());
  }

  bool Close(bool keep) override {
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (keep && closed && folder_.Commit(name_)) return true;
    folder_.Discard(name_);  // a half-written file would pass for a rescued one
    // The file this one was to replace goes too: the name stands for the
    // file last accepted under it, and its record is gone.
    if (replacing_ && folder_.StateOf(name_) == OutputFolder::NameState::RegularFile)
      unlinkat(folder_.Descriptor(), name_.c_str(), 0);
    return false;
  }

  void SetTime(const std::string& path, double dateTime) override {
    if (folder_.IsOpen() && FolderOf(path) == folderPath_)
      StampFileTimeAt(folder_.Descriptor(), LeafOf(path), dateTime);
  }

 private:
  OutputFolder folder_;
  std::string folderPath_;
  std::string name_;
  bool replacing_ = false;  // a regular file stood under name_
  int fd_ = -1;
};

class RecordingOutput final : public RescueOutput {
 protected:
  bool Open(ScanContext&, const std::string&) override { return true; }
  bool Put(std::span<const uint8_t>) override { return true; }
  bool Close(bool keep) override { return keep; }
  void SetTime(const std::string&, double) override {}
};

}  // namespace

std::shared_ptr<RescueOutput> MakeDiskOutput() {
  return std::make_shared<DiskOutput>();
}
std::shared_ptr<RescueOutput> MakeRecordingOutput() {
  return std::make_shared<RecordingOutput>();
}

void StampFileTime(const std::string& path, double dateTime) {
  StampFileTimeAt(AT_FDCWD, path, dateTime);
}

void StampFileTimeAt(int folder, const std::string& name, double dateTime) {
  if (dateTime < 0) return;
  const CivilDateTime t = DecodeDateTime(dateTime);
  if (t.year < 1980 || t.year > 2099) return;
  struct tm local {};
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second / 2 * 2;  // FAT time counts in two-second steps
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  // A link under the name gets the time itself; what it points to is left alone.
  utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string PercentText(int64_t done, int64_t total) {
  const long long hundredths = done * 10000 / total;
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld%%", hundredths / 100, hundredths % 100);
  return text;
}

}  // namespace snapsalvage
