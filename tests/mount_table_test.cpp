/*
 * Checks the mount-table parsing and lookups against text written by hand, a file system laid out
 * in a map, and the process's own mount table. ParseMountInfo turns mountinfo text into MountEntry
 * records and drops lines it cannot read. UnescapeMountField and MountOption read escaped fields
 * and super options. WhatMountRestsOn decides an entry's backing through a PathLookup callback, so
 * no real path is touched. PickMount and FindMountOf choose one entry from a parsed table.
 */
#include "source/mount_table.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <map>

namespace snapsalvage {
namespace {

TEST(MountTable, ParsesLinesAsTheKernelWritesThem) {
  // The last five lines are each unreadable: an empty line, a line with no fields, a device that
  // is not two numbers, a line ending after the type, and a line whose optional fields have no
  // lone "-" before the type.
  const std::vector<MountEntry> table = ParseMountInfo(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      // Optional fields before the separator, any number of them.
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime shared:1 master:2 - ext3 /dev/root "
      "rw,errors=continue\n"
      // Spaces, tabs and backslashes in names come escaped.
      "45 27 0:42 / /media/my\\040card\\011x rw - fuse /home/u/ntfs\\040card\\134.img "
      "rw,user_id=0\n"
      "50 27 0:44 / /net rw shared:7 - fuse.sshfs user@host:/photos rw\n"
      // Without super options, as an older kernel may write.
      "51 27 0:45 / /old rw - fuse fuse\n"
      "\n"
      "not a mount\n"
      "52 27 x:1 / /bad rw - ext4 /dev/sda1 rw\n"
      "53 27 8:1 / /short rw - ext4\n"
      "54 27 8:1 / /nodash rw shared:1 ext4 /dev/sda1 rw\n");
  // Five entries come back, in input order, so table[i] matches the i-th readable line.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].id, 27);
  EXPECT_EQ(table[0].device, makedev(254, 0));
  EXPECT_EQ(table[0].mountPoint, "/");
  EXPECT_EQ(table[0].type, "ext4");
  EXPECT_EQ(table[0].source, "/dev/vda");
  EXPECT_EQ(table[0].superOptions, "rw,discard");
  EXPECT_EQ(table[1].root, "/mnt1");
  EXPECT_EQ(table[1].mountPoint, "/mnt/parent");
  EXPECT_EQ(table[1].type, "ext3");
  EXPECT_EQ(table[1].source, "/dev/root");
  EXPECT_EQ(table[2].device, makedev(0, 42));
  EXPECT_EQ(table[2].mountPoint, "/media/my card\tx");
  // Octal 134 is a backslash, so one backslash is left in the source after unescaping.
  EXPECT_EQ(table[2].source, "/home/u/ntfs card\\.img");
  EXPECT_EQ(table[3].type, "fuse.sshfs");
  EXPECT_EQ(table[3].source, "user@host:/photos");
  // A missing super-options field gives an empty string, not a rejected line.
  EXPECT_EQ(table[4].source, "fuse");
  EXPECT_EQ(table[4].superOptions, "");
}

TEST(MountTable, UnescapesOctalBytesOnly) {
  const struct {
    const char* field;
    const char* text;
  } cases[] = {
      {"a\\040b", "a b"},     {"\\011\\012\\134", "\t\n\\"},
      {"\\377", "\xff"},      {"\\400", "\\400"},  // past a byte: kept as written
      {"end\\04", "end\\04"}, {"\\09x", "\\09x"},
      {"\\", "\\"},           {"plain", "plain"},
  };
  // Only a backslash followed by three octal digits whose value fits in a byte is replaced. Too
  // few digits, a non-octal digit, a value past 0377, or a lone backslash stay exactly as written.
  for (const auto& c : cases) EXPECT_EQ(UnescapeMountField(c.field), c.text) << c.field;
}

TEST(MountTable, ReadsSuperOptionsWithEscapedValues) {
  MountEntry overlay;
  // Commas and spaces inside a value come escaped (054, 040), so splitting on ',' cannot cut the
  // upperdir path.
  overlay.superOptions = "rw,lowerdir=/l1:/l2,upperdir=/up\\054per\\040dir,workdir=/w";
  EXPECT_EQ(MountOption(overlay, "upperdir"), "/up,per dir");
  // A key given with no '=' yields an empty value, which is distinct from a key that is absent
  // (nullopt). A key must match the whole name; a prefix of it does not count.
  EXPECT_EQ(MountOption(overlay, "rw"), "");
  EXPECT_EQ(MountOption(overlay, "upper"), std::nullopt);
  EXPECT_EQ(MountOption(overlay, "index"), std::nullopt);
}

// The decision over one entry, the system laid out by hand: what exists at
// which path, and of which kind.
TEST(MountTable, TellsWhatAMountRestsOn) {
  // Builds a stat holding only a file kind with its permissions and, for device nodes, the device
  // number.
  const auto node = [](mode_t mode, dev_t rdev = 0) {
    struct stat st {};
    st.st_mode = mode;
    st.st_rdev = rdev;
    return st;
  };
  // The "fuse" entry is a relative name. Its case below still comes out Unknown, so a bare source
  // name is not taken for a file.
  const std::map<std::string, struct stat> system = {
      {"/dev/loop0", node(S_IFBLK | 0660, makedev(7, 0))},
      {"/dev/sdb1", node(S_IFBLK | 0660, makedev(8, 17))},
      {"/home/u/ntfs card.img", node(S_IFREG | 0644)},
      {"/srv/photos", node(S_IFDIR | 0755)},
      {"/var/upper", node(S_IFDIR | 0755)},
      {"/server/share", node(S_IFDIR | 0755)},
      {"fuse", node(S_IFREG | 0644)},  // a file that happens to be in the current folder
      {"/dev/null", node(S_IFCHR | 0666, makedev(1, 3))},
  };
  // Stands in for stat: it fills st and returns true only for paths in the map.
  const PathLookup lookup = [&system](const std::string& path, struct stat& st) {
    const auto found = system.find(path);
    if (found == system.end()) return false;
    st = found->second;
    return true;
  };
  // Major 0 is the kernel's anonymous device range; 8:1 is a real disk number.
  const dev_t anonymous = makedev(0, 40), disk = makedev(8, 1);
  struct Case {
    const char* what;
    const char* type;
    const char* source;
    dev_t device;
    const char* options;
    MountRestsOn kind;
    const char* path;
  };
  // Overlay rests on its upperdir only when that folder can be looked up. A missing upperdir, or
  // none at all, gives OwnDevice, as does a source that is not a block node when the entry's
  // device is a real disk. An unresolved source on an anonymous device gives Unknown.
  const Case cases[] = {
      {"memory", "tmpfs", "tmpfs", anonymous, "rw", MountRestsOn::Memory, ""},
      {"kernel tables", "proc", "proc", anonymous, "rw", MountRestsOn::Memory, ""},
      {"btrfs on a loop", "btrfs", "/dev/loop0", anonymous, "rw", MountRestsOn::BlockDevice,
       "/dev/loop0"},
      {"ntfs-3g from a file", "fuse", "/home/u/ntfs card.img", anonymous, "rw", MountRestsOn::File,
       "/home/u/ntfs card.img"},
      {"ntfs-3g from a device", "fuseblk", "/dev/sdb1", makedev(8, 17), "rw",
       MountRestsOn::BlockDevice, "/dev/sdb1"},
      {"a FUSE mirror", "fuse", "/srv/photos", anonymous, "rw", MountRestsOn::Folder,
       "/srv/photos"},
      {"overlay", "overlay", "overlay", anonymous, "rw,lowerdir=/l,upperdir=/var/upper,workdir=/w",
       MountRestsOn::Folder, "/var/upper"},
      // A container's root, its upper folder made outside it.
      {"overlay from elsewhere", "overlay", "overlay", anonymous,
       "rw,lowerdir=/l,upperdir=/var/lib/docker/x/diff", MountRestsOn::OwnDevice, ""},
      {"read-only overlay", "overlay", "overlay", anonymous, "ro,lowerdir=/a:/b",
       MountRestsOn::OwnDevice, ""},
      {"a disk this process cannot see", "ext4", "/dev/root", disk, "rw", MountRestsOn::OwnDevice,
       ""},
      {"a character device", "ext4", "/dev/null", disk, "rw", MountRestsOn::OwnDevice, ""},
      {"sshfs", "fuse.sshfs", "user@host:/photos", anonymous, "rw", MountRestsOn::Unknown, ""},
      {"old sshfs", "fuse", "sshfs#host:", anonymous, "rw", MountRestsOn::Unknown, ""},
      {"a bare name", "fuse", "fuse", anonymous, "rw", MountRestsOn::Unknown, ""},
      {"nfs", "nfs4", "server:/export", anonymous, "rw", MountRestsOn::Unknown, ""},
      {"a network share", "cifs", "//server/share", anonymous, "rw", MountRestsOn::Unknown, ""},
      {"a source gone away", "fuse", "/gone/folder", anonymous, "rw", MountRestsOn::Unknown, ""},
      {"btrfs on a hidden disk", "btrfs", "/dev/nvme0n1p2", anonymous, "rw", MountRestsOn::Unknown,
       ""},
  };
  for (const Case& c : cases) {
    MountEntry entry;
    entry.type = c.type;
    entry.source = c.source;
    entry.device = c.device;
    entry.superOptions = c.options;
    const MountBacking backing = WhatMountRestsOn(entry, lookup);
    EXPECT_EQ(backing.kind, c.kind) << c.what;
    EXPECT_EQ(backing.path, c.path) << c.what;
  }
  MountEntry loop;
  loop.type = "btrfs";
  loop.source = "/dev/loop0";
  loop.device = anonymous;
  // The backing's device is the block node's rdev (7:0), not the entry's anonymous device.
  EXPECT_EQ(WhatMountRestsOn(loop, lookup).device, makedev(7, 0));
}

TEST(MountTable, PicksTheMountByIdElseByDeviceAndPlace) {
  const std::vector<MountEntry> table = ParseMountInfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:1 /home /srv/home rw - ext4 /dev/sda1 rw\n"
      "3 1 0:40 / /mnt rw - tmpfs tmpfs rw\n"
      "4 3 8:1 /data /mnt/data rw - ext4 /dev/sda1 rw\n"
      "5 3 8:1 /other /mnt/data rw - ext4 /dev/sda1 rw\n");
  // Maps a null result to -1 so a failed pick can be compared like an id.
  const auto idOf = [](const MountEntry* entry) { return entry ? entry->id : -1; };
  const dev_t sda1 = makedev(8, 1);
  // An id the table holds wins outright; device and path are not checked.
  EXPECT_EQ(idOf(PickMount(table, 2, sda1, "/anything")), 2);
  // An id the table does not hold: the device and the place decide.
  EXPECT_EQ(idOf(PickMount(table, 99, sda1, "/srv/home/u")), 2);
  // /srv/homework is not inside /srv/home: a mount point matches only up to a '/' boundary, so the
  // root mount is picked.
  EXPECT_EQ(idOf(PickMount(table, std::nullopt, sda1, "/srv/homework")), 1);
  // Entries 4 and 5 share device and mount point. The later one, stacked on top, is chosen.
  EXPECT_EQ(idOf(PickMount(table, std::nullopt, sda1, "/mnt/data/x")), 5);  // the one on top
  EXPECT_EQ(idOf(PickMount(table, std::nullopt, makedev(0, 40), "/mnt")), 3);
  // An empty path matches only the root mount point.
  EXPECT_EQ(idOf(PickMount(table, std::nullopt, sda1, "")), 1);
  // No entry has device 8:2, so nothing is returned.
  EXPECT_EQ(idOf(PickMount(table, std::nullopt, makedev(8, 2), "/")), -1);
}

// The kernel's own table, read the way a check reads it.
TEST(MountTable, FindsTheMountOfARealPath) {
  const std::vector<MountEntry> table = ReadMountTable();
  // Skips rather than fails where mountinfo cannot be read, which ReadMountTable reports as an
  // empty table.
  if (table.empty()) GTEST_SKIP() << "no /proc/self/mountinfo here";
  const MountEntry* proc = FindMountOf(table, "/proc/self");
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->type, "proc");
  // The lookup refuses every path, so Memory here follows from the proc type alone.
  EXPECT_EQ(WhatMountRestsOn(*proc, [](const std::string&, struct stat&) { return false; }).kind,
            MountRestsOn::Memory);
  // A path that does not exist finds no mount rather than falling back to the root.
  EXPECT_EQ(FindMountOf(table, "/no/such/path"), nullptr);
}

}  // namespace
}  // namespace snapsalvage
