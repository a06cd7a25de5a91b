#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "CapturedLogLines.h"
#include "DiskInventory.h"
#include "GpuInventory.h"
#include "InventoryFixture.h"
#include "InventoryText.h"
#include "MainboardInventory.h"
#include "MemoryModuleInventory.h"
#include "OperatingSystemInventory.h"
#include "ProcessorInventory.h"

namespace {

using mx::test::fixtureInventoryRoot;

constexpr uint64_t kNoFreeSpace = std::numeric_limits<uint64_t>::max();

auto processorFields(const ProcessorInfo& p) {
  return std::make_tuple(p.id, p.vendor, p.model, p.physicalCores, p.logicalCores,
                         p.maxFrequencyMhz, p.regularFrequencyMhz, p.l1CacheSize, p.l2CacheSize,
                         p.l3CacheSize);
}
auto gpuFields(const GpuInfo& g) {
  return std::make_tuple(g.id, g.vendor, g.model, g.driverVersion, g.memoryBytes, g.frequencyMhz,
                         g.cores, g.vendorId, g.deviceId);
}
auto moduleFields(const MemoryModuleInfo& m) {
  return std::make_tuple(m.id, m.vendor, m.name, m.model, m.serialNumber, m.capacityBytes,
                         m.frequencyHz);
}
auto diskFields(const DiskInfo& d) {
  return std::make_tuple(d.id, d.vendor, d.model, d.serialNumber, d.sizeBytes, d.freeBytes,
                         d.volumes);
}

template <class Record, class Fields>
void expectRecords(const std::vector<Record>& actual, const std::vector<Record>& expected,
                   Fields fields) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(fields(actual[i]), fields(expected[i])) << "record " << i;
  }
}

ProcessorInfo processor(int32_t id, std::string vendor, std::string model, int32_t physical,
                        int32_t logical, int64_t mhz, int64_t l1, int64_t l2, int64_t l3) {
  ProcessorInfo p;
  p.id = id;
  p.vendor = std::move(vendor);
  p.model = std::move(model);
  p.physicalCores = physical;
  p.logicalCores = logical;
  p.maxFrequencyMhz = mhz;
  p.regularFrequencyMhz = mhz;
  p.l1CacheSize = l1;
  p.l2CacheSize = l2;
  p.l3CacheSize = l3;
  return p;
}

DiskInfo disk(int32_t id, std::string vendor, std::string model, std::string serial, int64_t size,
              uint64_t free, std::vector<std::string> volumes) {
  DiskInfo d;
  d.id = id;
  d.vendor = std::move(vendor);
  d.model = std::move(model);
  d.serialNumber = std::move(serial);
  d.sizeBytes = size;
  d.freeBytes = free;
  d.volumes = std::move(volumes);
  return d;
}

TEST(SystemInventory, ProcessorsArePackagesWithCachesInBytesPerLevel) {
  // Package 0: L1 data 32K (the instruction cache is not L1's figure), L2 512K, L3 32768K.
  // Package 1: lists L1 instruction first, then data 48K; L2 "2M"; no L3; no cpufreq.
  expectRecords(queryProcessors(fixtureInventoryRoot("workstation")),
                {processor(0, "AuthenticAMD", "AMD Ryzen 9 5950X 16-Core Processor", 2, 2, 3400,
                           32768, 524288, 33554432),
                 processor(1, "GenuineIntel", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", 1, 2, -1,
                           49152, 2097152, -1)},
                processorFields);
}

TEST(SystemInventory, CacheSizeTexts) {
  mx::test::CapturedLogLines log;
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"32K\n", 32768},
      {"512", 512},
      {"2M", 2097152},
      {"1G", 1073741824},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"32Q", std::nullopt},
      {"-8K", std::nullopt},
      {"99999999999999999999K", std::nullopt},
      {"9007199254740992K", std::nullopt}};
  size_t refused = 0;
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(parseCacheSize(text, "size"), bytes) << text;
    if (!bytes) ++refused;
  }
  EXPECT_EQ(log.linesWith("system_information.unparsable_number").size(), refused);
}

TEST(SystemInventory, VideoControllersFromDrmCards) {
  GpuInfo amd;
  amd.id = 0;
  amd.vendor = "Advanced Micro Devices, Inc. [AMD/ATI]";
  amd.model = "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]";
  amd.memoryBytes = 4293918720;
  amd.vendorId = "1002";
  amd.deviceId = "73BF";
  GpuInfo nvidia;
  nvidia.id = 1;
  nvidia.vendor = "NVIDIA Corporation";
  nvidia.model = "GP107 [GeForce GTX 1050 Ti]";
  nvidia.driverVersion = "535.154.05";
  nvidia.vendorId = "10DE";
  nvidia.deviceId = "1C82";
  GpuInfo framebuffer;  // not on PCI
  framebuffer.id = 2;
  framebuffer.vendorId = "0";
  framebuffer.deviceId = "0";
  expectRecords(queryGpus(fixtureInventoryRoot("workstation")), {amd, nvidia, framebuffer},
                gpuFields);
}

TEST(SystemInventory, PciNamesAreTakenOnlyFromTheVendorsOwnDeviceLines) {
  const std::string ids =
      "# comment\n1014  IBM\n\t1c82  Not this one\n10de  NVIDIA Corporation\n"
      "\t1c81  GP107 [GeForce GTX 1050]\n\t\t10de 11bf  Subsystem\n\t1c82  GP107\n"
      "11aa  Other\n\t1c83  Later vendor's device\n";
  const auto names = [&ids](const char* vendor, const char* device) {
    const PciNames found = lookUpPciNames(ids, vendor, device);
    return std::make_pair(found.vendor, found.device);
  };
  EXPECT_EQ(names("10de", "1c82"),
            std::make_pair(std::string("NVIDIA Corporation"), std::string("GP107")));
  EXPECT_EQ(names("10de", "1c83"),
            std::make_pair(std::string("NVIDIA Corporation"), std::string()));
  EXPECT_EQ(names("10de", "11bf"),
            std::make_pair(std::string("NVIDIA Corporation"), std::string()));
  EXPECT_EQ(names("abcd", "1c82"), std::make_pair(std::string(), std::string()));
}

TEST(SystemInventory, MemoryModulesFromSmbiosMemoryDevices) {
  MemoryModuleInfo kingston;
  kingston.id = 0;
  kingston.vendor = "Kingston";
  kingston.model = "KF432C16BB/16";
  kingston.name = "Kingston KF432C16BB/16";
  kingston.serialNumber = "2F4A1B3C";
  kingston.capacityBytes = 16384LL << 20;
  kingston.frequencyHz = 3200000000;  // the configured speed, not the rated 3600
  MemoryModuleInfo unnamed;           // 17-1 is an empty slot and skipped
  unnamed.id = 1;
  unnamed.model = "M378A1K43CB2-CTD";
  unnamed.name = " M378A1K43CB2-CTD";
  unnamed.serialNumber = "00000001";
  unnamed.capacityBytes = 512 * 1024;
  MemoryModuleInfo samsung;
  samsung.id = 2;
  samsung.vendor = "Samsung";
  samsung.model = "M321R8GA0BB0-CQKZJ";
  samsung.name = "Samsung M321R8GA0BB0-CQKZJ";
  samsung.serialNumber = "0A1B2C3D";
  samsung.capacityBytes = 65536LL << 20;
  samsung.frequencyHz = 8000000000;
  expectRecords(queryMemoryModules(fixtureInventoryRoot("workstation")),
                {kingston, unnamed, samsung}, moduleFields);
}

std::vector<uint8_t> memoryDevice(uint8_t length, uint16_t size, uint16_t configuredSpeed,
                                  std::vector<std::string> strings) {
  std::vector<uint8_t> raw(length, 0);
  raw[0] = 17;
  raw[1] = length;
  const auto word = [&raw](size_t offset, uint16_t value) {
    if (offset + 2 > raw.size()) return;
    raw[offset] = value & 0xFF;
    raw[offset + 1] = value >> 8;
  };
  word(0x0C, size);
  word(0x20, configuredSpeed);
  if (raw.size() > 0x1A) {
    raw[0x17] = 1;  // manufacturer
    raw[0x18] = 2;  // serial
    raw[0x1A] = 3;  // part number
  }
  for (const std::string& text : strings) {
    raw.insert(raw.end(), text.begin(), text.end());
    raw.push_back(0);
  }
  raw.push_back(0);
  if (strings.empty()) raw.push_back(0);
  return raw;
}

TEST(SystemInventory, SmbiosMemoryDeviceEdges) {
  // An SMBIOS 2.3 structure (length 0x1B) has names but no configured speed.
  auto old = parseSmbiosMemoryDevice(memoryDevice(0x1B, 1024, 0, {"Acme", "S1", "X1"}));
  ASSERT_TRUE(old);
  EXPECT_EQ(moduleFields(*old), moduleFields([] {
              MemoryModuleInfo m;
              m.vendor = "Acme";
              m.serialNumber = "S1";
              m.model = "X1";
              m.name = "Acme X1";
              m.capacityBytes = 1024LL << 20;
              return m;
            }()));
  // Strings that the set does not hold (index 3 of two strings) stay empty.
  auto missing = parseSmbiosMemoryDevice(memoryDevice(0x28, 0xFFFF, 2400, {"Acme", "S1"}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->model, "");
  EXPECT_EQ(missing->name, "Acme ");
  EXPECT_EQ(missing->capacityBytes, -1);  // size unknown
  EXPECT_EQ(missing->frequencyHz, 2400000000);
  // Empty slot, another type, a length beyond the bytes, a truncated header.
  EXPECT_FALSE(parseSmbiosMemoryDevice(memoryDevice(0x28, 0, 2400, {"Acme", "S1", "X1"})));
  auto other = memoryDevice(0x28, 1024, 2400, {"Acme"});
  other[0] = 16;
  EXPECT_FALSE(parseSmbiosMemoryDevice(other));
  auto longer = memoryDevice(0x28, 1024, 2400, {});
  longer[1] = 0xF0;
  EXPECT_FALSE(parseSmbiosMemoryDevice(longer));
  EXPECT_FALSE(parseSmbiosMemoryDevice(std::vector<uint8_t>{17, 4, 0}));
  EXPECT_FALSE(parseSmbiosMemoryDevice(std::vector<uint8_t>{}));
  // A string set without its terminator ends at the last byte.
  auto unterminated = memoryDevice(0x28, 1024, 2400, {"Acme"});
  unterminated.resize(0x28 + 3);
  auto cut = parseSmbiosMemoryDevice(unterminated);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->vendor, "Acm");
}

TEST(SystemInventory, SmbiosMemoryDeviceSurvivesRandomAndMutatedBytes) {
  std::mt19937 random(70);
  const auto seed = memoryDevice(0x5C, 0x7FFF, 0xFFFF, {"Acme", "S1", "X1"});
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> bytes = seed;
    if (round % 3 == 0) {
      bytes.resize(random() % 160);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      if (!bytes.empty()) bytes[0] = 17;
    } else {
      for (int flips = 1 + random() % 6; flips > 0; --flips) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
      bytes.resize(random() % (bytes.size() + 1));
    }
    auto module = parseSmbiosMemoryDevice(bytes);
    if (module) {
      EXPECT_EQ(validUtf8(module->name), module->name);
    }
  }
}

TEST(SystemInventory, TextParsersSurviveRandomAndMutatedBytes) {
  std::mt19937 random(7070);
  const std::string mountSeed =
      "36 35 98:0 /mnt1 /mnt/a\\040b rw master:1 - ext3 /dev/root rw\n"
      "37 35 0:45 / /srv rw - btrfs /dev/mapper/vg-srv rw\n";
  const std::string pciSeed = "10de  NVIDIA\n\t1c82  GP107\n\t\t10de 11bf  Sub\n";
  for (int round = 0; round < 3000; ++round) {
    for (const std::string* seed : {&mountSeed, &pciSeed}) {
      std::string bytes = *seed;
      for (int flips = 1 + random() % 8; flips > 0; --flips) {
        bytes[random() % bytes.size()] = static_cast<char>(random());
      }
      bytes.resize(random() % (bytes.size() + 1));
      for (const MountEntry& mount : parseMountInfo(bytes)) {
        EXPECT_EQ(validUtf8(mount.mountPoint), mount.mountPoint);
      }
      const PciNames names = lookUpPciNames(bytes, "10de", "1c82");
      EXPECT_EQ(validUtf8(names.vendor + names.device), names.vendor + names.device);
      const std::string valid = validUtf8(bytes);
      EXPECT_EQ(validUtf8(valid), valid);
    }
  }
}

TEST(SystemInventory, MainboardAndOperatingSystem) {
  const auto root = fixtureInventoryRoot("workstation");
  const MainboardInfo board = queryMainboard(root);
  EXPECT_EQ(std::tie(board.vendor, board.name, board.version, board.serialNumber),
            std::make_tuple("ASUSTeK COMPUTER INC.", "ROG STRIX B550-F GAMING", "Rev 1.xx",
                            "210686588900114"));
  const OperatingSystemInfo system = queryOperatingSystem(root);
  EXPECT_EQ(system.name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(system.buildNumber, "12");
  EXPECT_EQ(system.version, "6.1.0-18-amd64");
  EXPECT_TRUE(system.is64Bit);
  EXPECT_FALSE(system.is32Bit);
  EXPECT_TRUE(system.isLittleEndian);

  const auto armhf =
      InventoryRoot(mx::test::inventoryFixturePath("workstation"),
                    [] {
                      return std::optional<KernelIdentity>(KernelIdentity{"6.1.0-rpi", "armv7l"});
                    },
                    {});
  EXPECT_TRUE(queryOperatingSystem(armhf).is32Bit);
}

TEST(SystemInventory, DisksWithTheirVolumesAndFreeSpace) {
  // nvme0n1 has no mounts; sda's bind mount of /home is the same file system and counts once.
  expectRecords(
      queryDisks(fixtureInventoryRoot("workstation")),
      {disk(0, "", "Samsung SSD 980 PRO 1TB", "S5GXNF0R123456", 1000204886016, kNoFreeSpace, {}),
       disk(1, "ATA", "Samsung SSD 870", "S6PNNS0T123456", 1073741824, 1610612736,
            {"/", "/home", "/mnt/my disk"})},
      diskFields);
}

TEST(SystemInventory, RootOnLvmOverLuksCountsForItsDisk) {
  expectRecords(queryDisks(fixtureInventoryRoot("lvm-on-luks")),
                {disk(0, "ATA", "WDC WD5000AAKX", "", 500107862016, 5100000000,
                      {"/", "/boot", "/home", "/home/.snapshots"}),
                 disk(1, "", "Card Reader", "", 0, kNoFreeSpace, {})},
                diskFields);
}

TEST(SystemInventory, APartitionedArrayCountsForEachMemberDisk) {
  expectRecords(queryDisks(fixtureInventoryRoot("partitioned-raid")),
                {disk(0, "ATA", "WDC WD20EFRX", "WD-A1", 2000398934016, 7500000000, {"/", "/srv"}),
                 disk(1, "ATA", "WDC WD20EFRX", "WD-B2", 2000398934016, 7000000000, {"/srv"})},
                diskFields);
}

TEST(SystemInventory, VolumesWhoseFileSystemCannotBeAskedLeaveFreeSpaceAbsent) {
  const InventoryRoot root(mx::test::inventoryFixturePath("lvm-on-luks"), {}, {});
  const auto disks = queryDisks(root);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].volumes.size(), 4u);
  EXPECT_EQ(disks[0].freeBytes, kNoFreeSpace);
}

TEST(SystemInventory, AnUnparsableNumberLeavesOnlyItsFieldUnset) {
  mx::test::CapturedLogLines log;
  const auto root = fixtureInventoryRoot("malformed-numbers");
  // cpu2 (package id "?") is left out; cpu1's core id "x" makes the core count unknown.
  expectRecords(queryProcessors(root),
                {processor(0, "GenuineIntel", "Test CPU", -1, 2, -1, -1, 524288, -1)},
                processorFields);
  GpuInfo card;
  card.deviceId = "73BF";
  expectRecords(queryGpus(root), {card}, gpuFields);
  expectRecords(queryDisks(root),
                {disk(0, "", "Disk", "", -1, kNoFreeSpace, {}),
                 disk(1, "", "Second disk", "", 1048576, kNoFreeSpace, {})},
                diskFields);
  EXPECT_EQ(queryOperatingSystem(root).name, "Debian GNU/Linux 12 (bookworm)");
  // 32Q, -8K, "unknown", "x", "?", 0xZZZZ, "lots", "12e": one warning each.
  EXPECT_EQ(log.linesWith("system_information.unparsable_number").size(), 8u);
}

TEST(SystemInventory, FirmwareAndSysfsTextsBecomeValidUtf8) {
  const auto root = fixtureInventoryRoot("invalid-utf8");
  const MainboardInfo board = queryMainboard(root);
  EXPECT_EQ(board.vendor, "Acme\uFFFD Corp");
  EXPECT_EQ(board.name, "Board \uFFFD");
  EXPECT_EQ(board.version, "Caf\u00E9 \u20AC");
  const auto disks = queryDisks(root);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].model, "SSD \uFFFD\uFFFD\uFFFD");
  const auto modules = queryMemoryModules(root);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].vendor, "Maker\uFFFD");
  EXPECT_EQ(modules[0].serialNumber, "SN\uFFFD");
}

TEST(SystemInventory, ValidUtf8ReplacesEachMaximalBadSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xA1", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xA1"},
      {"\x80", "\uFFFD"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", "\uFFFD"},                            // truncated at the end
      {"\xE2\x82"
       "A",
       "\uFFFD"
       "A"},
      {"\xF0\x9F\x92", "\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(validUtf8(input), expected);
}

TEST(SystemInventory, AnEmptyRootGivesDefaults) {
  const auto root = fixtureInventoryRoot("no-os-release");
  const OperatingSystemInfo system = queryOperatingSystem(root);
  EXPECT_EQ(std::tie(system.name, system.buildNumber, system.version), std::make_tuple("", "", ""));
  EXPECT_FALSE(system.is32Bit);
  EXPECT_FALSE(system.is64Bit);
  EXPECT_TRUE(queryProcessors(root).empty());
  EXPECT_TRUE(queryGpus(root).empty());
  EXPECT_TRUE(queryMemoryModules(root).empty());
  EXPECT_TRUE(queryDisks(root).empty());
  const MainboardInfo board = queryMainboard(root);
  EXPECT_EQ(board.vendor + board.name + board.version + board.serialNumber, "");
}

TEST(SystemInventory, MountInfoLines) {
  const auto mounts = parseMountInfo(
      "36 35 98:0 /mnt1 /mnt/a\\040b\\134c rw,noatime master:1 shared:2 - ext3 /dev/root "
      "rw,errors=continue\n"
      "37 35 0:45 / /srv rw - btrfs /dev/mapper/vg-srv rw\n"
      "garbage\n"
      "38 35 1:2 / /no-separator rw ext4 /dev/x rw\n"
      "39 35 1:3 / /short rw - ext4\n"
      "40 35 8:1 / /last rw - ext4 /dev/sda1 rw");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(std::tie(mounts[0].device, mounts[0].mountPoint, mounts[0].source),
            std::make_tuple("98:0", "/mnt/a b\\c", "/dev/root"));
  EXPECT_EQ(mounts[1].source, "/dev/mapper/vg-srv");
  EXPECT_EQ(mounts[2].mountPoint, "/last");
}

TEST(SystemInventory, ThisHostAnswersWithoutError) {
  // Whatever this machine has: every query returns, and its texts are valid UTF-8.
  const InventoryRoot host;
  EXPECT_NO_THROW({
    queryOperatingSystem(host);
    queryMainboard(host);
  });
  for (const ProcessorInfo& p : queryProcessors(host)) EXPECT_EQ(validUtf8(p.model), p.model);
  for (const GpuInfo& g : queryGpus(host)) EXPECT_EQ(validUtf8(g.model), g.model);
  for (const MemoryModuleInfo& m : queryMemoryModules(host)) {
    EXPECT_EQ(validUtf8(m.name), m.name);
  }
  for (const DiskInfo& d : queryDisks(host)) EXPECT_EQ(validUtf8(d.model), d.model);
}

}  // namespace
