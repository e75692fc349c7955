#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "scan/background_hash.h"
#include "scan/carve_result.h"
#include "scan/found_file.h"
#include "scan/scan_context.h"
#include "scan/sector_list.h"

namespace snapsalvage {

// Eight capital letters: the start offset divided by 512 in base 26 (A = 0),
// whatever the sector size; offsets of 26^8 * 512 bytes and more wrap.
std::string RescuedFileName(int64_t startOffset);

// Output folder + name + extension.
std::string RescuedFilePath(const ScanContext& context, int64_t startOffset, const char* extension);
// The folder inside the output folder that the extended rules write
// damaged and partial files to, and the path of one there.
inline constexpr char kDamagedFolder[] = "damaged/";
std::string DamagedFilePath(const ScanContext& context, int64_t startOffset, const char* extension);

// Sets an existing file's modification time to a shooting time, stored the
// way FAT stores it: local time, two-second steps, years 1980 to 2099 only.
void StampFileTime(const std::string& path, double dateTime);
// The same for the entry `name` of the folder open as `folder`, a link
// itself rather than what it points to.
void StampFileTimeAt(int folder, const std::string& name, double dateTime);

// done / total as "33.33%"; total must be greater than 0.
std::string PercentText(int64_t done, int64_t total);

// Contiguous bytes of a rescued file on the source.
struct ByteRun {
  int64_t fileOffset;
  int64_t imageOffset;
  int64_t length;
  bool operator==(const ByteRun&) const = default;
};

// One run per extent, each at its place in the file.
std::vector<ByteRun> ByteRunsOf(std::span<const Extent> extents);

// One file the output took (or, recording only, would have taken).
struct RescuedRecord {
  std::string name;  // in the output folder ("damaged/" first for one written there)
  std::string type;  // the extension without its dot
  int64_t size = 0;
  std::string sha256;  // lower-case hex
  double shootingTime = kNoTime;
  std::vector<ByteRun> runs;
  // Cut short by the end of the scan range (a source image cut short): the
  // file states a greater length than it was written with.
  bool truncated = false;
  // How the file proved itself: a decoder accepted it, or only its structure
  // was walked complete (the report gives it under the extended rules); or
  // that its decoder found it damaged, or cut it to its part that decodes.
  Verdict verdict = Verdict::Structure;
  bool Broken() const { return verdict == Verdict::Damaged || verdict == Verdict::Partial; }
  // Rebuilt from pieces that lay apart (extended rules): one run a piece.
  bool reassembled = false;
};

// In the order of their first bytes on the source, then by name (files of
// unknown place last).
void SortByPlace(std::vector<RescuedRecord>& records);

// The output step of a scan, held by its context. Every file a carver
// accepts passes here and is recorded with its place on the source; what
// becomes of the bytes is the implementation's business. A record stands for
// the file its path names now: writing the path again replaces it, a failed
// write drops it.
class RescueOutput {
 public:
  virtual ~RescueOutput() = default;

  // Hands pieces of the content, in order, to the function it is given; false
  // when the content cannot be produced whole.
  using Producer = std::function<bool(const std::function<bool(std::span<const uint8_t>)>&)>;
  bool Deliver(ScanContext& context, const std::string& path, bool count, std::vector<ByteRun> runs,
               const Producer& produce);
  void Stamp(const std::string& path, double dateTime);
  void MarkTruncated(const std::string& path);
  void MarkVerdict(const std::string& path, Verdict verdict);
  void MarkReassembled(const std::string& path);

  // Hashes the files on a thread of their own from now on; the records get
  // their digests when they are read.
  void HashInBackground();
  const std::vector<RescuedRecord>& Records();
  std::vector<RescuedRecord> TakeRecords();

 protected:
  // A file begins; false when it cannot.
  // A name held by anything but a regular file is refused and counted.
  virtual bool Open(ScanContext& context, const std::string& path) = 0;
  virtual bool Put(std::span<const uint8_t> bytes) = 0;
  // Ends the file, which stays only when `keep` holds; true when it stayed.
  virtual bool Close(bool keep) = 0;
  virtual void SetTime(const std::string& path, double dateTime) = 0;

 private:
  // A path's record name: the path inside the output folder.
  std::string NameOf(const std::string& path) const;
  void Forget(const std::string& name);
  void TakeDigests();
  // In no particular order; a card may give hundreds of thousands of files,
  // so each is found by name, never by a walk over the others.
  std::vector<RescuedRecord> records_;
  std::string outputFolder_;                        // as the paths begin
  std::unordered_map<std::string, size_t> byName_;  // index into records_
  std::unique_ptr<BackgroundHasher> hasher_;
  // Digests the hasher still owes, by record name.
  std::unordered_map<std::string, std::shared_ptr<BackgroundHasher::File>> owed_;
};

// Writes into the output folder.
std::shared_ptr<RescueOutput> MakeDiskOutput();
// Writes nothing: the scan-only mode. Contents are still produced, so that
// unreadable sectors fail a file as they would on disk, and hashed.
std::shared_ptr<RescueOutput> MakeRecordingOutput();

}  // namespace snapsalvage
