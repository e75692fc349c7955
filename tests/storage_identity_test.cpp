#include "source/storage_identity.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "source/source_device.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::TempFolder;

TEST(StorageIdentity, OverlapNeedsACommonDeviceOrFile) {
  const dev_t sda = makedev(8, 0), sda1 = makedev(8, 1), sdb = makedev(8, 16);
  struct Case {
    const char* what;
    StorageIdentity a, b;
    bool overlaps;
  };
  const Case cases[] = {
      {"nothing meets nothing", {}, {{sda}, {{sda1, 12}}}, false},
      {"a common device", {{sda, sda1}, {}}, {{sdb, sda1}, {}}, true},
      {"a common file", {{}, {{sda1, 12}}}, {{sdb}, {{sdb, 3}, {sda1, 12}}}, true},
      {"one inode number on two devices", {{}, {{sda1, 12}}}, {{}, {{sdb, 12}}}, false},
      // The file system holding an image is not the image.
      {"a file and the device holding it", {{}, {{sda1, 12}}}, {{sda1}, {}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps) << c.what;
    EXPECT_EQ(c.b.Overlaps(c.a), c.overlaps) << c.what << ", the other way";
  }
}

// Users keep card.img and the output folder on one disk: writing new files
// there cannot change the image, so it is allowed.
TEST(StorageIdentity, ImageFileIsItsOwnStorageAlone) {
  TempFolder folder;
  const std::string image = folder.Path() + "card.img";
  std::ofstream(image) << std::string(4096, '\0');
  std::filesystem::create_directory(folder.Path() + "out");
  SourceDevice device;
  ASSERT_EQ(OpenSourcePath(device, image, false, "card.img").failureSlot, UiSlot::None);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_TRUE(device.storage.devices.empty());
  EXPECT_EQ(device.storage.files, (std::set<std::pair<dev_t, ino_t>>{{st.st_dev, st.st_ino}}));
  EXPECT_TRUE(WhereWritesLand(folder.Path()).devices.count(st.st_dev));
  EXPECT_FALSE(IsOnSourceStorage(device, folder.Path()));
  EXPECT_FALSE(IsOnSourceStorage(device, folder.Path() + "out"));
  EXPECT_TRUE(WhereWritesLand(folder.Path() + "missing").devices.empty());
}

// Working out a device's storage needs no permission on the device.
TEST(StorageIdentity, DeviceSourceHoldsTheFileSystemsOnIt) {
  TempFolder folder;
  struct stat onDisk {};
  ASSERT_EQ(stat(folder.Path().c_str(), &onDisk), 0);
  if (!std::filesystem::exists("/sys/dev/block/" + std::to_string(major(onDisk.st_dev)) + ":" +
                               std::to_string(minor(onDisk.st_dev))))
    GTEST_SKIP() << "the temporary folder is not on a block device";
  struct stat device {};
  device.st_mode = S_IFBLK | 0600;
  device.st_rdev = onDisk.st_dev;
  const StorageIdentity storage = SourceStorage(device);
  EXPECT_TRUE(storage.devices.count(onDisk.st_dev));
  EXPECT_TRUE(storage.Overlaps(WhereWritesLand(folder.Path())));
}

// Another name for the source image is still the source: no output may
// truncate it, whatever path leads there.
TEST(StorageIdentity, SameFileIsTheSameInodeByAnyName) {
  TempFolder folder;
  const std::string image = folder.Path() + "card.img";
  std::ofstream(image) << "image";
  std::ofstream(folder.Path() + "copy.img") << "image";
  std::filesystem::create_hard_link(image, folder.Path() + "linked.img");
  std::filesystem::create_symlink(image, folder.Path() + "pointer.img");
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const struct {
    const char* name;
    bool same;
  } cases[] = {
      {"card.img", true},  {"linked.img", true},   {"pointer.img", true}, {"./card.img", true},
      {"copy.img", false}, {"missing.img", false}, {".", false},  // the folder holding it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameFile(folder.Path() + c.name, st.st_dev, st.st_ino), c.same) << c.name;
  }
  EXPECT_FALSE(IsSameFile(image, st.st_dev + 1, st.st_ino));
}

}  // namespace
}  // namespace snapsalvage
