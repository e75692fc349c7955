#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/storage_identity.h"

namespace snapsalvage {

// One read interface for every kind of source: an image file, a block device,
// bytes in memory, or a test's faulty source. Nothing can write through it.
class SectorSource {
 public:
  virtual ~SectorSource() = default;
  // Length in bytes.
  virtual int64_t Size() const = 0;
  // Reads up to count bytes at offset. Returns the bytes read (short only at
  // the end of the source) or -1 when the read failed.
  virtual int64_t ReadAt(void* destination, int64_t count, int64_t offset) = 0;
  // The logical sector size a block device reports; 0 when it has none.
  virtual uint32_t ReportedSectorSize() const { return 0; }
  // Where the source's bytes live, so that no output lands there. Empty for
  // a source that is neither a file nor a device: nothing can write onto it.
  virtual StorageIdentity Storage() const { return {}; }
  // The file's identity, so that no output ever replaces the source itself.
  virtual bool FileIdentity(dev_t& device, ino_t& inode) const {
    (void)device;
    (void)inode;
    return false;
  }
};

enum class OpenError { None, CannotOpen, AccessDenied, NotFileOrDevice, NoLength };

// Opens an image file or a block device read-only (O_RDONLY | O_CLOEXEC).
// When it cannot open (CannotOpen, AccessDenied), errno says why.
std::unique_ptr<SectorSource> OpenFileSource(const std::string& path, OpenError& error);

// A source over bytes held in memory (tests, fuzzing).
class MemorySource : public SectorSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace snapsalvage
