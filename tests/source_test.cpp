/*
 * Checks how a boot sector is turned into volume geometry, how a source is opened from memory, a
 * path or a FIFO, and how the scan falls back when nothing is recognised. It also covers the
 * cluster-size and reason choices that overwrite that geometry, the cached reader with its
 * read-ahead window and range end, and the hex viewer's line layout. Boot sectors are either built
 * byte by byte or made by real formatters through MadeByScript. The cache tests hold a raw pointer
 * to a FaultySource so that they can count device reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "source/boot_sector.h"
#include "source/cluster_choices.h"
#include "source/sector_dump.h"
#include "source/source_device.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::FaultySource;

// Builds a 512-byte boot sector with little-endian fields at the usual parameter-block offsets. A
// label at 0x36 selects the FAT12/16 layout, whose FAT size is the 16-bit field at 0x16; any other
// label offset writes the 32-bit FAT32 field at 0x24. Total sectors are left zero.
std::array<uint8_t, 512> FatBoot(const char* label, size_t labelAt, uint16_t bps, uint8_t spc,
                                 uint16_t reserved, uint8_t fats, uint32_t fatSectors,
                                 uint16_t rootEntries) {
  std::array<uint8_t, 512> s{};
  std::memcpy(s.data() + labelAt, label, 8);
  s[0x0B] = uint8_t(bps);
  s[0x0C] = uint8_t(bps >> 8);
  s[0x0D] = spc;
  s[0x0E] = uint8_t(reserved);
  s[0x0F] = uint8_t(reserved >> 8);
  s[0x10] = fats;
  s[0x11] = uint8_t(rootEntries);
  s[0x12] = uint8_t(rootEntries >> 8);
  if (labelAt == 0x36) {
    s[0x16] = uint8_t(fatSectors);
    s[0x17] = uint8_t(fatSectors >> 8);
  } else {
    for (int i = 0; i < 4; ++i) s[0x24 + i] = uint8_t(fatSectors >> (8 * i));
  }
  return s;
}

// A zero sector with only the 8-byte name at offset 3, where exFAT and NTFS put theirs; callers
// patch the fields they need.
std::array<uint8_t, 512> NamedBoot(const char* name) {
  std::array<uint8_t, 512> s{};
  std::memcpy(s.data() + 3, name, 8);
  return s;
}

TEST(BootSector, GeometryOfEachFileSystem) {
  VolumeGeometry g;
  ASSERT_TRUE(ParseBootSector(FatBoot("FAT16   ", 0x36, 512, 4, 1, 2, 256, 512).data(), g));
  EXPECT_EQ(g.fsType, FsType::Fat);
  EXPECT_EQ(g.sectorsPerCluster, 4u);
  // Data starts after 1 reserved sector, 2 FATs of 256 sectors and a root of 512 entries of 32
  // bytes (32 sectors): 1 + 512 + 32 = 545, and 545 % 4 = 1.
  EXPECT_EQ(g.clusterPhase, 545 % 4);

  ASSERT_TRUE(ParseBootSector(FatBoot("FAT32   ", 0x52, 512, 8, 32, 2, 1000, 0).data(), g));
  EXPECT_EQ(g.fsType, FsType::Fat32);
  // FAT32 has no fixed root directory, so data starts at 32 + 2 * 1000 = 2032, and 2032 % 8 = 0.
  EXPECT_EQ(g.clusterPhase, 2032 % 8);

  auto exfat = NamedBoot("EXFAT   ");
  // These are the exFAT shifts: 2^9 gives 512 bytes per sector and 2^6 gives 64 sectors per
  // cluster. The heap at 2048 is a multiple of 64, hence phase 0.
  exfat[0x6C] = 9;
  exfat[0x6D] = 6;
  exfat[0x59] = 0x08;  // cluster heap at 2048
  ASSERT_TRUE(ParseBootSector(exfat.data(), g));
  EXPECT_EQ(g.fsType, FsType::ExFat);
  EXPECT_EQ(g.bytesPerSector, 512u);
  EXPECT_EQ(g.sectorsPerCluster, 64u);
  EXPECT_EQ(g.clusterPhase, 0);

  auto ntfs = NamedBoot("NTFS    ");
  ntfs[0x0C] = 2;  // 512 bytes per sector
  ntfs[0x0D] = 8;
  ASSERT_TRUE(ParseBootSector(ntfs.data(), g));
  EXPECT_EQ(g.fsType, FsType::Ntfs);
  EXPECT_EQ(g.clusterPhase, 0);
}

TEST(BootSector, RefusesLabelsAndValuesThatAreNotPlausible) {
  VolumeGeometry g;
  const std::array<uint8_t, 512> refused[] = {
      FatBoot("FAT     ", 0x36, 512, 4, 1, 2, 256, 512),  // "FAT" and five blanks
      FatBoot("FAT16   ", 0x36, 0, 4, 1, 2, 256, 512),    // no bytes per sector
      FatBoot("FAT16   ", 0x36, 512, 0, 1, 2, 256, 512),  // no sectors per cluster
      FatBoot("FAT32   ", 0x52, 100, 8, 32, 2, 1000, 0),  // a sector too small to classify
      NamedBoot("NTFS    "),                              // 0 bytes per sector
      NamedBoot("ntfs    "),
  };
  for (const auto& sector : refused) EXPECT_FALSE(ParseBootSector(sector.data(), g));
  auto exfat = NamedBoot("EXFAT   ");
  // A bytes-per-sector shift of 40 is not plausible, so the sector is refused.
  exfat[0x6C] = 40;
  EXPECT_FALSE(ParseBootSector(exfat.data(), g));
}

// What the real formatters write is recognised; one damaged field that
// would steer the scan wrong (the data area, the FAT or the cluster size no
// longer fitting the volume) makes the volume count as unrecognised.
TEST(BootSector, RealVolumesFitAndDamagedGeometryDoesNot) {
  // A sectorsPerCluster of 0 means the detected cluster size is not compared, because the
  // formatter chooses it.
  struct Volume {
    const char* script;
    FsType fs;
    uint32_t sectorsPerCluster;
  };
  const Volume volumes[] = {
      {"truncate -s 96M out && mkfs.vfat -F 32 -s 8 out", FsType::Fat32, 8},
      {"truncate -s 40M out && mkfs.vfat -F 32 -s 1 out", FsType::Fat32, 1},
      {"truncate -s 32M out && mkfs.vfat -F 16 -s 4 out", FsType::Fat, 4},
      {"truncate -s 4M out && mkfs.vfat -F 12 out", FsType::Fat, 0},
      {"truncate -s 64M out && mkfs.exfat out", FsType::ExFat, 0},
      {"truncate -s 64M out && mkntfs -q -F -Q -c 4096 out", FsType::Ntfs, 8},
  };
  for (const Volume& v : volumes) {
    const std::vector<uint8_t>& made =
        testing::MadeByScript(std::string("PATH=$PATH:/usr/sbin:/sbin; ") + v.script);
    // A missing formatter is a failure here, not a skip, and the loop goes on to the next volume.
    if (made.empty()) {
      ADD_FAILURE() << "cannot make a volume: " << v.script;
      continue;
    }
    SourceDevice device;
    const OpenOutcome outcome =
        OpenSourceFrom(device, std::make_unique<MemorySource>(made), false, "x");
    EXPECT_TRUE(outcome.recognised) << v.script;
    EXPECT_FALSE(outcome.bootSectorDoesNotFit) << v.script;
    EXPECT_EQ(device.detected.fsType, v.fs) << v.script;
    if (v.sectorsPerCluster) {
      EXPECT_EQ(device.detected.sectorsPerCluster, v.sectorsPerCluster) << v.script;
    }
  }

  // Each damaged copy below starts from this real FAT32 volume with one field overwritten at its
  // parameter-block offset.
  const std::vector<uint8_t>& fat32 = testing::MadeByScript(
      "PATH=$PATH:/usr/sbin:/sbin; truncate -s 96M out && mkfs.vfat -F 32 -s 8 out");
  ASSERT_FALSE(fat32.empty());
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } damaged[] = {
      {"FAT size 0xFFFFFFFF", 0x24, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"65535 reserved sectors", 0x0E, {0xFF, 0xFF}},
      {"128 sectors per cluster", 0x0D, {128}},
      {"no reserved sectors", 0x0E, {0, 0}},
  };
  for (const auto& d : damaged) {
    std::vector<uint8_t> image = fat32;
    std::copy(d.bytes.begin(), d.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(d.at));
    SourceDevice device;
    const OpenOutcome outcome =
        OpenSourceFrom(device, std::make_unique<MemorySource>(image), false, "x");
    // A volume that does not fit falls back to the same geometry as an unknown one: Other, one
    // sector per cluster, and phase -1.
    EXPECT_FALSE(outcome.recognised) << d.what;
    EXPECT_TRUE(outcome.bootSectorDoesNotFit) << d.what;
    EXPECT_EQ(device.active.fsType, FsType::Other) << d.what;
    EXPECT_EQ(device.active.sectorsPerCluster, 1u) << d.what;
    EXPECT_EQ(device.active.clusterPhase, -1) << d.what;
  }
}

// Fields near 2^64 are judged without overflowing (a fuzzer's find).
TEST(BootSector, HugeNtfsFieldsDoNotFit) {
  auto ntfs = NamedBoot("NTFS    ");
  ntfs[0x0C] = 2;  // 512 bytes per sector
  ntfs[0x0D] = 16;
  // With 16 sectors of 512 bytes per cluster, the $MFT cluster number times the cluster size
  // exceeds 2^64. The parse accepts the fields, but the fit check must refuse them.
  for (int i = 0; i < 8; ++i) ntfs[0x28 + i] = 0xFF;  // total sectors
  for (int i = 0; i < 8; ++i)
    ntfs[0x30 + i] = uint8_t((0x0FFFFFFFFFFFFFFFull >> (8 * i)));  // $MFT cluster
  VolumeGeometry g;
  ASSERT_TRUE(ParseBootSector(ntfs.data(), g));
  EXPECT_FALSE(BootSectorFitsVolume(ntfs.data(), g, 1 << 20, nullptr));
}

// Nothing to scan is said as such, and a FIFO is refused at once rather
// than waited on forever.
TEST(SourceDevice, EmptySourcesAndFifosAreRefusedWithTheirReason) {
  testing::UseEnglishTexts();
  SourceDevice device;
  // Both a source of 0 bytes and one of 300 bytes, less than one whole sector, are reported as
  // empty.
  for (const size_t size : {size_t{0}, size_t{300}}) {
    const OpenOutcome outcome = OpenSourceFrom(
        device, std::make_unique<MemorySource>(std::vector<uint8_t>(size)), false, "x");
    EXPECT_EQ(outcome.failureSlot, UiSlot::ImageOpenFailed) << size;
    EXPECT_EQ(outcome.Message(), "Failed to open file! The source is empty!") << size;
    EXPECT_FALSE(device.IsOpen());
  }
  testing::TempFolder folder;
  const std::string fifo = folder.Path() + "pipe";
  // Opening the FIFO must return at once with a failure, because no writer ever appears.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const OpenOutcome outcome = OpenSourcePath(device, fifo, false, fifo);
  EXPECT_EQ(outcome.failureSlot, UiSlot::ImageOpenFailed);
  EXPECT_EQ(outcome.Message(), "Failed to open file! Not an image file or a drive!");
}

TEST(SourceDevice, UnrecognisedImageFallsBackAndCountsWholeSectors) {
  SourceDevice device;
  // 1 MiB plus 100 bytes holds 2048 whole sectors, so the last sector index is 2047.
  std::vector<uint8_t> image(1048576 + 100, 0);
  const OpenOutcome outcome =
      OpenSourceFrom(device, std::make_unique<MemorySource>(image), false, "image");
  EXPECT_FALSE(outcome.recognised);
  EXPECT_EQ(device.active.lastSector, 2047);  // the partial sector does not count
  EXPECT_EQ(device.active.fsType, FsType::Other);
  EXPECT_EQ(device.active.sectorsPerCluster, 1u);
  EXPECT_EQ(device.active.clusterPhase, -1);
  ClusterChoices choices;
  // An unrecognised source preselects the repartitioned reason.
  ChoicesAfterOpen(device, outcome.recognised, choices);
  EXPECT_EQ(choices.reasonItem, kReasonRepartitioned);
  // "Deleted" needs a recognised file system; it becomes "Formatted".
  EXPECT_EQ(ChooseReason(device, choices, kReasonDeleted), UiSlot::FileSystemUnknownForReason);
  EXPECT_EQ(choices.reasonItem, kReasonFormatted);
  EXPECT_TRUE(choices.listsEnabled);
}

TEST(SourceDevice, OpeningMissingFilesAndDevicesFails) {
  SourceDevice device;
  EXPECT_EQ(OpenSourcePath(device, "/nonexistent/card.img", false, "x").failureSlot,
            UiSlot::ImageOpenFailed);
  EXPECT_EQ(OpenSourcePath(device, "/nonexistent/sdz", true, "x").failureSlot,
            UiSlot::DriveOpenFailed);
  EXPECT_FALSE(device.IsOpen());
}

struct DefaultCase {
  int fsItem;
  uint32_t bytesPerSector;
  int64_t lastSector;
  uint32_t expectedSpc;
};

TEST(ClusterChoices, DefaultClusterSizesByVolumeSize) {
  // The first three rows show the FAT16 default going from 1 to 2 sectors per cluster between
  // 65534 and 65535 last sectors. Item 4 keeps 1 whatever the size.
  const DefaultCase cases[] = {
      {0, 512, 65534, 1},    {0, 512, 65535, 2},   {0, 512, 4194303, 7},  // 7: unchanged
      {1, 4096, 1000000, 1}, {3, 512, 600000, 64}, {2, 512, 5, 8},       {4, 512, 5, 1},
  };
  // Each case starts from 7 sectors per cluster and phase 3, so that the test shows the choice
  // overwriting both, phase always to -1.
  for (const DefaultCase& c : cases) {
    SourceDevice device;
    device.active.bytesPerSector = c.bytesPerSector;
    device.active.lastSector = c.lastSector;
    device.active.sectorsPerCluster = 7;
    device.active.clusterPhase = 3;
    ClusterChoices choices;
    ChooseFileSystem(device, choices, c.fsItem);
    EXPECT_EQ(device.active.sectorsPerCluster, c.expectedSpc) << c.fsItem << " " << c.lastSector;
    EXPECT_EQ(device.active.clusterPhase, -1);
  }
}

TEST(ClusterChoices, ClusterSizeItems) {
  // The items count cluster bytes, 0.5K, 1K, 2K, 4K and so on, so 8 x 512 and 1 x 4096 both land
  // on item 3.
  EXPECT_EQ(ClusterSizeItemFor(1, 512), 0);
  EXPECT_EQ(ClusterSizeItemFor(8, 512), 3);
  EXPECT_EQ(ClusterSizeItemFor(512, 512), 0);  // 256 KiB has no item
  EXPECT_EQ(ClusterSizeItemFor(1, 4096), 3);
  SourceDevice device;
  device.active.bytesPerSector = 4096;
  device.active.clusterPhase = 2;
  ClusterChoices choices;
  ChooseClusterSize(device, choices, 0, false);  // 0.5K on 4 KiB sectors
  // A 0.5K cluster cannot be made from 4 KiB sectors, so the result is 0 sectors per cluster. With
  // the last argument false, the phase is kept as it was.
  EXPECT_EQ(device.active.sectorsPerCluster, 0u);
  EXPECT_EQ(device.active.clusterPhase, 2);
  ChooseClusterSize(device, choices, 4, true);
  // Item 4 is 8K, which is 2 sectors of 4 KiB; with the last argument true, the phase is reset.
  EXPECT_EQ(device.active.sectorsPerCluster, 2u);
  EXPECT_EQ(device.active.clusterPhase, -1);
}

TEST(ClusterChoices, DeletedRestoresTheDetectedGeometry) {
  SourceDevice device;
  auto boot = FatBoot("FAT32   ", 0x52, 512, 8, 32, 2, 2, 0);
  // 0xF8 is the media byte. 0x08 at 0x21 makes the 32-bit total at 0x20 equal to 0x0800, which is
  // 2048 sectors, or 1 MiB.
  boot[0x15] = 0xF8;
  boot[0x21] = 0x08;  // 2048 sectors
  std::vector<uint8_t> image(1 << 20, 0);
  std::memcpy(image.data(), boot.data(), 512);
  // The first FAT, at reserved sector 32, starts with the media byte and end-of-chain marks so
  // that the volume is recognised.
  const uint8_t fat[] = {0xF8, 0xFF, 0xFF, 0x0F};
  std::memcpy(image.data() + 32 * 512, fat, sizeof fat);
  const OpenOutcome outcome =
      OpenSourceFrom(device, std::make_unique<MemorySource>(image), false, "x");
  ASSERT_TRUE(outcome.recognised);
  ClusterChoices choices;
  ChoicesAfterOpen(device, true, choices);
  EXPECT_FALSE(choices.listsEnabled);
  EXPECT_EQ(ChooseReason(device, choices, kReasonFormatted), UiSlot::None);
  EXPECT_EQ(device.active.clusterPhase, -1);
  EXPECT_EQ(device.active.sectorsPerCluster, 1u);  // FAT32 default for 1 MiB
  EXPECT_EQ(ChooseReason(device, choices, kReasonDeleted), UiSlot::None);
  EXPECT_EQ(device.active.sectorsPerCluster, 1u);  // the defaults are applied again
  EXPECT_EQ(device.active.clusterPhase, -1);
  EXPECT_FALSE(choices.listsEnabled);
}

class ReadCacheTest : public ::testing::Test {
 protected:
  // Every byte is i / 512 + i, so each sector's contents differ from its neighbours'. The sectors
  // in `bad` fail to read, and the device takes ownership of the source while source_ keeps a
  // pointer for counting reads.
  void Open(size_t size, std::set<int64_t> bad = {}) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i / 512 + i);
    expected_ = image;
    auto source = std::make_unique<FaultySource>(image, bad);
    source_ = source.get();
    OpenSourceFrom(device_, std::move(source), false, "x");
  }
  SourceDevice device_;
  FaultySource* source_ = nullptr;
  std::vector<uint8_t> expected_;
};

TEST_F(ReadCacheTest, ConsecutiveSectorsCostOneDeviceRead) {
  Open(1 << 20);
  const int before = source_->reads;
  uint8_t a[512], b[512];
  // A result of 0 means the whole request was served; the second sector comes from the window the
  // first read filled.
  EXPECT_EQ(ReadSourceCached(device_, a, 512, 0, 2047), 0);
  EXPECT_EQ(ReadSourceCached(device_, b, 512, 512, 2047), 0);
  EXPECT_EQ(source_->reads - before, 1);
  EXPECT_EQ(std::memcmp(b, expected_.data() + 512, 512), 0);
}

TEST_F(ReadCacheTest, NeverServesPastTheRangeEnd) {
  Open(1 << 20);
  uint8_t buffer[512];
  const int before = source_->reads;
  // Sector 100 lies past the range's last sector 99, so the read fails without reaching the
  // device.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 100 * 512, 99), 512);
  EXPECT_EQ(source_->reads, before);  // not even asked
  // The last sector of the range fills the window from range end - 64 KiB.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 1000 * 512, 1000), 0);
  // The window ends at the end of sector 1000: 1001 * 512 - 65536 = 446976.
  EXPECT_EQ(device_.cache.start, 1001 * 512 - 65536);
  // A window filled under a longer range serves nothing past a shorter one.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 999 * 512, 998), 512);
}

TEST_F(ReadCacheTest, ShortSourceServesOnlyWhatItHolds) {
  Open(3 * 512);
  uint8_t buffer[1024];
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 1024, 2), 0);
  EXPECT_EQ(std::memcmp(buffer, expected_.data() + 1024, 512), 0);
  // Sector 3 does not exist although the range claims it: nothing is made up.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 1536, 5), 512);
  // Sector 2 exists but sector 3 does not, so 512 of the 1024 bytes are reported unserved.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 1024, 1024, 5), 512);
}

TEST_F(ReadCacheTest, DamagedSectorFailsAloneAndLeavesNoStaleBytes) {
  Open(1 << 20, {200});
  uint8_t buffer[1024];
  // A bad sector invalidates the window rather than leaving bytes that belong to another read.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 200 * 512, 2047), 512);
  EXPECT_FALSE(device_.cache.valid);
  // Its neighbour in the same read-ahead window still reads, uncached.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 190 * 512, 2047), 0);
  EXPECT_EQ(std::memcmp(buffer, expected_.data() + 190 * 512, 512), 0);
  EXPECT_FALSE(device_.cache.valid);
  // A read spanning the good sector 199 and the bad 200 reports all 1024 bytes unserved.
  EXPECT_EQ(ReadSourceCached(device_, buffer, 1024, 199 * 512, 2047), 1024);
  EXPECT_EQ(ReadSourceCached(device_, buffer, 512, 300 * 512, 2047), 0);
}

TEST(SectorDump, LayoutOfTheViewer) {
  std::vector<uint8_t> sector(512, 0);
  sector[0] = 0x45;
  sector[1] = 0x46;
  sector[2] = 0x7F;
  sector[3] = 0x20;
  const std::vector<std::string> lines = DumpSectorLines(sector.data(), 512);
  // One heading line plus 16 rows of 32 bytes; the last row starts at 0x1E0 = 480.
  ASSERT_EQ(lines.size(), 17u);
  for (const std::string& line : lines) EXPECT_EQ(line.size(), 117u);
  EXPECT_EQ(lines[1].substr(0, 15), "000: 4546 7F20 ");
  // The text column starts at 85: 0x45 and 0x46 print as letters, 0x7F as a dot and 0x20 as a
  // space.
  EXPECT_EQ(lines[1].substr(85, 4), "EF. ");
  EXPECT_EQ(lines[16].substr(0, 5), "1E0: ");
  EXPECT_EQ(lines[16].substr(85), std::string(32, '.'));
  // 40 bytes give the heading and one full row of 32; the remaining 8 bytes are dropped.
  EXPECT_EQ(DumpSectorLines(sector.data(), 40).size(), 2u);  // a partial row is not shown
}

}  // namespace
}  // namespace snapsalvage
