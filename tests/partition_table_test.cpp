#include "source/partition_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "source/cluster_choices.h"
#include "source/source_device.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

constexpr const char* kTools = "PATH=$PATH:/usr/sbin:/sbin; export MTOOLS_SKIP_CHECK=1; ";

// A 64 MiB disk: FAT16 primary 1, extended 2 and, inside it, FAT16 logical 5
// with 2 KiB clusters at an odd sector, so that its cluster phase from the
// disk start differs from the one its boot sector gives. NOTE.TXT on 5 holds
// "logical-five".
const std::vector<uint8_t>& MbrDisk() {
  return testing::MadeByScript(
      std::string(kTools) +
      "truncate -s 64M out && printf 'label: dos\\nstart=2048, size=24576, type=6\\n"
      "start=26624, type=5\\nstart=28673, size=32768, type=6\\n' | sfdisk -q out && "
      "truncate -s 12M p1 && mkfs.vfat -F 16 -s 4 p1 && "
      "dd if=p1 of=out bs=512 seek=2048 conv=notrunc && "
      "truncate -s 16M p5 && mkfs.vfat -F 16 -s 4 p5 && printf logical-five > n && "
      "mcopy -i p5 n ::NOTE.TXT && dd if=p5 of=out bs=512 seek=28673 conv=notrunc");
}

// A 128 MiB GPT disk: exFAT in entry 1, NTFS with 4 KiB clusters in entry 2.
const std::vector<uint8_t>& GptDisk() {
  return testing::MadeByScript(
      std::string(kTools) +
      "truncate -s 128M out && sgdisk -o -n 1:2048:+48M -t 1:0700 -n 2:0:+48M -t 2:0700 out && "
      "truncate -s 48M p1 && mkfs.exfat p1 && dd if=p1 of=out bs=512 seek=2048 conv=notrunc && "
      "truncate -s 48M p2 && mkntfs -q -F -Q -c 4096 p2 && "
      "dd if=p2 of=out bs=512 seek=100352 conv=notrunc");
}

SourceDevice Opened(const std::vector<uint8_t>& bytes, OpenOutcome* outcome = nullptr) {
  SourceDevice device;
  const OpenOutcome opened =
      OpenSourceFrom(device, std::make_unique<MemorySource>(bytes), false, "disk");
  if (outcome) *outcome = opened;
  return device;
}

std::vector<int> Numbers(const PartitionTable& table) {
  std::vector<int> numbers;
  for (const Partition& p : table.partitions) numbers.push_back(p.number);
  return numbers;
}

int64_t SectorOf(const std::vector<uint8_t>& bytes, const std::string& text) {
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  return at == bytes.end() ? -1 : (at - bytes.begin()) / 512;
}

TEST(PartitionTable, MbrWithALogicalPartitionGivesItsGeometryFromTheDiskStart) {
  const std::vector<uint8_t>& disk = MbrDisk();
  ASSERT_FALSE(disk.empty()) << "sfdisk, mkfs.vfat or mtools missing";
  SourceDevice device = Opened(disk);
  // The disk itself has no boot sector: the whole disk scans as today.
  EXPECT_EQ(device.detected.fsType, FsType::Other);

  const PartitionTable table = ReadPartitionTable(device);
  EXPECT_EQ(table.scheme, PartitionScheme::Mbr);
  ASSERT_EQ(Numbers(table), (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(table.partitions[0].fileSystem, FsType::Fat);
  EXPECT_EQ(table.partitions[1].type, "05");
  EXPECT_EQ(table.partitions[1].fileSystem, FsType::Other);
  const Partition& logical = table.partitions[2];
  EXPECT_EQ(logical.firstSector, 28673);
  EXPECT_EQ(logical.sectorCount, 32768);
  EXPECT_EQ(logical.type, "06");
  EXPECT_EQ(logical.fileSystem, FsType::Fat);

  const OpenOutcome chosen = ChoosePartition(device, table, &logical);
  EXPECT_TRUE(chosen.recognised);
  EXPECT_EQ(device.active.fsType, FsType::Fat);
  EXPECT_EQ(device.active.sectorsPerCluster, 4u);
  EXPECT_EQ(device.active.firstSector, 28673);
  EXPECT_EQ(device.active.lastSector, 28673 + 32768 - 1);
  // The file the formatter placed starts a cluster: the phase must say so
  // in sectors counted from the disk start.
  const int64_t note = SectorOf(disk, "logical-five");
  ASSERT_GE(note, 28673);
  EXPECT_EQ(note % 4, device.active.clusterPhase);

  // "Deleted" stands on the partition, as on a volume opened alone.
  ClusterChoices choices;
  ChoicesAfterOpen(device, chosen.recognised, choices);
  EXPECT_EQ(choices.reasonItem, kReasonDeleted);
  EXPECT_EQ(ChooseReason(device, choices, kReasonDeleted), UiSlot::None);
  EXPECT_EQ(device.active.firstSector, 28673);
  EXPECT_EQ(device.active.fsType, FsType::Fat);

  // Back to the whole disk: what opening gave.
  const OpenOutcome whole = ChoosePartition(device, table, nullptr);
  EXPECT_FALSE(whole.recognised);
  EXPECT_EQ(device.active.fsType, FsType::Other);
  EXPECT_EQ(device.active.firstSector, 0);
  EXPECT_EQ(device.active.lastSector, int64_t(disk.size() / 512) - 1);
}

TEST(PartitionTable, GptListsBothPartitionsWithTheirFileSystems) {
  const std::vector<uint8_t>& disk = GptDisk();
  ASSERT_FALSE(disk.empty()) << "sgdisk, mkfs.exfat or mkntfs missing";
  SourceDevice device = Opened(disk);
  const PartitionTable table = ReadPartitionTable(device);
  EXPECT_EQ(table.scheme, PartitionScheme::Gpt);
  EXPECT_FALSE(table.fromBackup);
  ASSERT_EQ(Numbers(table), (std::vector<int>{1, 2}));
  EXPECT_EQ(table.partitions[0].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(table.partitions[0].firstSector, 2048);
  EXPECT_EQ(table.partitions[0].sectorCount, 48 * 2048);
  EXPECT_EQ(table.partitions[0].fileSystem, FsType::ExFat);
  EXPECT_EQ(table.partitions[1].firstSector, 100352);
  EXPECT_EQ(table.partitions[1].fileSystem, FsType::Ntfs);

  EXPECT_TRUE(ChoosePartition(device, table, table.Find(2)).recognised);
  EXPECT_EQ(device.active.fsType, FsType::Ntfs);
  EXPECT_EQ(device.active.sectorsPerCluster, 8u);
  EXPECT_EQ(device.active.firstSector, 100352);
  EXPECT_EQ(device.active.lastSector, 100352 + 48 * 2048 - 1);
  EXPECT_EQ(device.detected.lastSector, device.active.lastSector);
  EXPECT_EQ(table.Find(3), nullptr);
}

// The primary header or its entries damaged: the backup at the disk's last
// sector still holds the table. Both damaged: no table at all.
TEST(PartitionTable, DamagedGptPrimaryFallsBackToTheBackup) {
  const std::vector<uint8_t>& made = GptDisk();
  ASSERT_FALSE(made.empty());
  const size_t backupHeader = made.size() - 512;
  const struct {
    const char* what;
    std::vector<size_t> flipped;
    bool listed;
  } cases[] = {
      {"primary header", {512 + 56}, true},
      {"primary entry array", {1024 + 40}, true},
      {"primary header signature", {512}, true},
      {"both headers", {512 + 56, backupHeader + 56}, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> disk = made;
    for (const size_t at : c.flipped) disk[at] ^= 0x5A;
    MemorySource source(disk);
    const PartitionTable table = ReadPartitionTable(source, 0);
    if (c.listed) {
      EXPECT_TRUE(table.fromBackup) << c.what;
      EXPECT_EQ(Numbers(table), (std::vector<int>{1, 2})) << c.what;
    } else {
      EXPECT_EQ(table.scheme, PartitionScheme::None) << c.what;
    }
  }
}

// What must not be taken for a table leaves the whole disk, exactly as
// opening gives it.
TEST(PartitionTable, NoTableWhereNoneIsPlausible) {
  std::vector<uint8_t> mbrZeroed = MbrDisk();
  std::vector<uint8_t> gptMbrZeroed = GptDisk();
  ASSERT_FALSE(mbrZeroed.empty());
  ASSERT_FALSE(gptMbrZeroed.empty());
  std::fill_n(mbrZeroed.begin(), 512, 0);
  std::fill_n(gptMbrZeroed.begin(), 512, 0);
  std::vector<uint8_t> badStatus = MbrDisk();
  badStatus[0x1BE] = 0x12;
  const std::vector<uint8_t>& plainFat = testing::MadeByScript(
      std::string(kTools) + "truncate -s 32M out && mkfs.vfat -F 16 -s 4 out");
  ASSERT_FALSE(plainFat.empty());
  const struct {
    const char* what;
    const std::vector<uint8_t>& disk;
  } cases[] = {
      {"zeroed MBR", mbrZeroed},
      {"GPT without its protective MBR", gptMbrZeroed},
      {"a status byte neither 0 nor 0x80", badStatus},
      {"a plain FAT volume", plainFat},
  };
  for (const auto& c : cases) {
    SourceDevice device = Opened(c.disk);
    const PartitionTable table = ReadPartitionTable(device);
    EXPECT_EQ(table.scheme, PartitionScheme::None) << c.what;
    EXPECT_TRUE(table.partitions.empty()) << c.what;
    EXPECT_EQ(device.active.firstSector, 0) << c.what;
    EXPECT_EQ(device.active.lastSector, int64_t(c.disk.size() / 512) - 1) << c.what;
  }
  SourceDevice fat = Opened(plainFat);
  EXPECT_EQ(fat.active.fsType, FsType::Fat);
}

// Hand-made chains of extended boot records that a damaged disk may hold.
void PutEntry(std::vector<uint8_t>& disk, int64_t sector, int slot, uint8_t type, uint32_t start,
              uint32_t count) {
  uint8_t* e = disk.data() + sector * 512 + 0x1BE + 16 * slot;
  e[4] = type;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = uint8_t(start >> (8 * i));
    e[12 + i] = uint8_t(count >> (8 * i));
  }
  disk[sector * 512 + 510] = 0x55;
  disk[sector * 512 + 511] = 0xAA;
}

TEST(PartitionTable, ExtendedChainsEndAtLoopsAndBounds) {
  const struct {
    const char* what;
    int64_t nextLink;  // where the second record links, from the extended start
    std::vector<int> numbers;
  } cases[] = {
      {"a record linking to itself", 100, {1, 5, 6}},
      {"a record linking back to the first", 0, {1, 5, 6}},
      {"a link past the extended partition", 5000, {1, 5, 6}},
      {"a link past the disk", 0x7FFFFFFF, {1, 5, 6}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> disk(2048 * 512, 0);
    PutEntry(disk, 0, 0, 0x0F, 1000, 1000);   // extended, sectors 1000-1999
    PutEntry(disk, 1000, 0, 0x0C, 10, 50);    // logical 5 at 1010
    PutEntry(disk, 1000, 1, 0x05, 100, 200);  // next record at 1100
    PutEntry(disk, 1100, 0, 0x0C, 10, 50);    // logical 6 at 1110
    PutEntry(disk, 1100, 1, 0x05, uint32_t(c.nextLink), 200);
    MemorySource source(disk);
    const PartitionTable table = ReadPartitionTable(source, 0);
    EXPECT_EQ(table.scheme, PartitionScheme::Mbr) << c.what;
    EXPECT_EQ(Numbers(table), c.numbers) << c.what;
    if (table.partitions.size() == 3) {
      EXPECT_EQ(table.partitions[1].firstSector, 1010) << c.what;
      EXPECT_EQ(table.partitions[2].firstSector, 1110) << c.what;
    }
  }
}

}  // namespace
}  // namespace snapsalvage
