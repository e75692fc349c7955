#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>

namespace snapsalvage {

// Where bytes live: the block devices holding them and the files holding
// them (a loop device's backing file). Two things whose storages share a
// device or a file can change each other.
struct StorageIdentity {
  std::set<dev_t> devices;
  std::set<std::pair<dev_t, ino_t>> files;  // (st_dev, st_ino)

  bool Overlaps(const StorageIdentity& other) const;
};

// The storage of a source opened as `opened` (its fstat): an image file is
// its own storage; a block device shares its disk's, and a loop device among
// them reaches its backing file, and through a device behind it that
// device's storage. The file system merely holding an image file is not part
// of it: writing other files there leaves the image alone.
StorageIdentity SourceStorage(const struct stat& opened);

// Everything a write into folder may change: the devices of its file system
// and, through every loop device among them, the backing file and the
// devices that hold that file. The mount table adds what a device number
// cannot tell: the device or image file a mount names as its source (btrfs
// and FUSE file systems have anonymous numbers), and the folder an overlay or
// a FUSE mirror writes into. Empty when folder cannot be examined.
// `unknownMount`, when given, receives the source of a mount on the way whose
// storage cannot be told (a FUSE or network file system named by something
// that is not here), beyond which anything may lie; empty when every step
// was followed.
StorageIdentity WhereWritesLand(const std::string& folder, std::string* unknownMount = nullptr);

// Whether path names the file (device, inode): the source image under
// another name, which no output may truncate. False when path does not exist.
bool IsSameFile(const std::string& path, dev_t device, ino_t inode);

}  // namespace snapsalvage
