/*
 * Checks the key/value document that describes a host: operating system, mainboard, processors,
 * memory, disks, graphics and network adapters. Most tests hand collectSystemInformation a fixture
 * tree and a hand-built adapter list, so the expected strings do not depend on the machine they
 * run on; others call a single section's function on a record built in place. One test compares a
 * whole document with a text file, while the row table and the key counts pin single values and
 * groups of keys. The last test alone reads the real host, so it asserts only that two keys exist
 * and that the values are valid UTF-8.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "InventoryFixture.h"
#include "InventoryText.h"
#include "SystemInformation.h"

namespace {

using mx::test::fixtureInventoryRoot;

// All seven parameters are strings, so a swapped pair still compiles: the order is index,
// description, MAC, the two addresses, then the two masks. The accessors return references, which
// is why they stand on the left of the assignments.
NetworkAdapterInfo adapter(std::string index, std::string description, std::string mac,
                           std::string ipv4, std::string ipv6, std::string mask4,
                           std::string mask6) {
  NetworkAdapterInfo info;
  info.interfaceIndex() = std::move(index);
  info.description() = std::move(description);
  info.macAddress() = std::move(mac);
  info.ipv4Address() = std::move(ipv4);
  info.ipv6Address() = std::move(ipv6);
  info.ipv4Mask() = std::move(mask4);
  info.ipv6Mask() = std::move(mask6);
  return info;
}

// One adapter has both address families, one has IPv6 only and one has no address. The last must
// leave no network_4_ key in the document.
std::vector<NetworkAdapterInfo> workstationAdapters() {
  return {
      adapter("2", "eth0", "00:11:22:33:44:55", "192.168.1.10", "fe80::1", "255.255.255.0", "64"),
      adapter("3", "wlan0", "66:77:88:99:aa:bb", "", "fe80::2", "", "64"),
      adapter("4", "docker0", "02:42:ac:11:00:02", "", "", "", "")};
}

// Splits each line at its first equals sign, so "a=b=c" gives key "a" and value "b=c". Lines
// without the sign are skipped, and a file that cannot be opened gives an empty document.
SystemInformation readDocument(const std::string& path) {
  SystemInformation document;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) document[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return document;
}

TEST(SystemInformationDocument, WorkstationGivesTheWholeDocument) {
  const SystemInformation expected = readDocument(
      (mx::test::inventoryFixturePath("workstation") / "expected-document.txt").string());
  // Stops here when the expected file was not read, so that the comparison below never runs
  // against nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(collectSystemInformation(fixtureInventoryRoot("workstation"), workstationAdapters()),
            expected);
}

TEST(SystemInformationDocument, EdgeCases) {
  const std::vector<NetworkAdapterInfo> adapters = workstationAdapters();
  const SystemInformation workstation =
      collectSystemInformation(fixtureInventoryRoot("workstation"), adapters);
  const SystemInformation malformed =
      collectSystemInformation(fixtureInventoryRoot("malformed-numbers"), {});
  const SystemInformation empty =
      collectSystemInformation(fixtureInventoryRoot("no-os-release"), {});
  // The document is held by reference, so the three documents above must outlive the table.
  struct Row {
    const char* what;
    const SystemInformation& document;
    const char* key;
    const char* value;
  };
  // Values are compared as text, so the number of decimals matters. One MiB is 1048576 bytes:
  // 1610612736 bytes free give 1536.000000, and 4293918720 bytes give 4095.000000. The free count
  // of a disk without volumes is 2^64-1, which rounds to 2^64 as a double and so gives 2^44, or
  // 17592186044416.000000.
  const Row rows[] = {
      {"disk without volumes", workstation, "disk_0_volumes", ""},
      {"disk without volumes", workstation, "disk_0_free_bytes", "18446744073709551615"},
      {"disk without volumes", workstation, "disk_0_free_mib", "17592186044416.000000"},
      {"no size", malformed, "disk_0_size_bytes", "-1"},
      {"no size", malformed, "disk_0_size_mib", "0"},
      {"1073741824 bytes", workstation, "disk_1_size_bytes", "1073741824"},
      {"1073741824 bytes", workstation, "disk_1_size_mib", "1024"},
      {"1610612736 free", workstation, "disk_1_free_bytes", "1610612736"},
      {"1610612736 free", workstation, "disk_1_free_mib", "1536.000000"},
      {"volumes joined", workstation, "disk_1_volumes", "/, /home, /mnt/my disk"},
      {"4293918720 of VRAM", workstation, "gpu_0_memory_mib", "4095.000000"},
      {"no GPU frequency", workstation, "gpu_0_frequency_mhz", "0"},
      {"no GPU cores", workstation, "gpu_1_cores", "0"},
      {"3200 MHz", workstation, "memory_0_frequency_mhz", "3200.000000"},
      {"no speed", workstation, "memory_1_frequency_mhz", "-1.000000"},
      {"IPv6-only adapter", workstation, "network_3_ipv4", ""},
      {"IPv6-only adapter", workstation, "network_3_mask4", ""},
      {"IPv6-only adapter", workstation, "network_3_ipv6", "fe80::2"},
      {"no os-release", empty, "os_name", ""},
      {"no os-release", empty, "os_version", ""},
      {"no os-release", empty, "os_kernel", ""},
      {"no os-release", empty, "os_architecture", "64 bit"},
      {"no os-release", empty, "os_endianess", "little endian"},
      {"cache in bytes", workstation, "cpu_0_L3_cache_size_bytes", "33554432"},
      {"unparsable cache size", malformed, "cpu_0_L1_cache_size_bytes", "-1"},
  };
  for (const Row& row : rows) {
    const auto found = row.document.find(row.key);
    // A missing key has to end the test, because the next line dereferences the iterator.
    ASSERT_NE(found, row.document.end()) << row.what << ": " << row.key;
    EXPECT_EQ(found->second, row.value) << row.what << ": " << row.key;
  }

  // Eight keys per disk, seven per adapter with an address, none for one without.
  const auto countPrefix = [](const SystemInformation& document, const std::string& prefix) {
    size_t count = 0;
    // Searching backwards from position 0 matches only at the start of the key, and the comparison
    // adds 0 or 1. The underscore that ends each prefix keeps "disk_1_" from counting a "disk_10_"
    // key.
    for (const auto& [key, value] : document) count += key.rfind(prefix, 0) == 0;
    return count;
  };
  EXPECT_EQ(countPrefix(workstation, "disk_0_"), 8u);
  EXPECT_EQ(countPrefix(workstation, "disk_1_"), 8u);
  EXPECT_EQ(countPrefix(workstation, "disk_2_"), 0u);
  EXPECT_EQ(countPrefix(workstation, "network_2_"), 7u);
  EXPECT_EQ(countPrefix(workstation, "network_3_"), 7u);
  EXPECT_EQ(countPrefix(workstation, "network_4_"), 0u);
  // An empty host still has its five os and four mainboard entries, and nothing else.
  EXPECT_EQ(empty.size(), 9u);
  EXPECT_EQ(countPrefix(empty, "motherboard_"), 4u);
}

TEST(SystemInformationDocument, AdaptersSharingAnIndexKeepTheLaterValues) {
  const SystemInformation entries =
      systemInfoNetworkEntries({adapter("7", "first", "", "10.0.0.1", "", "255.0.0.0", ""),
                                adapter("7", "second", "", "10.0.0.2", "", "255.255.0.0", "")});
  EXPECT_EQ(entries.at("network_7_description"), "second");
  EXPECT_EQ(entries.at("network_7_ipv4"), "10.0.0.2");
  // The keys are built from the index, so both adapters write the same seven and the size stays 7
  // instead of 14.
  EXPECT_EQ(entries.size(), 7u);
}

TEST(SystemInformationDocument, ValuesReachingTheStoreAreValidUtf8) {
  // Interface names are bytes too; records built elsewhere pass through the same check.
  const SystemInformation entries =
      systemInfoNetworkEntries({adapter("9", "eth\xFF", "", "10.0.0.1", "", "", "")});
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD while the text before it
  // stays.
  EXPECT_EQ(entries.at("network_9_description"), "eth\uFFFD");
  const SystemInformation board =
      systemInfoMainboardEntries(mx::test::fixtureInventoryRoot("invalid-utf8"));
  EXPECT_EQ(board.at("motherboard_vendor"), "Acme\uFFFD Corp");
}

TEST(SystemInformationDocument, OperatingSystemWordSizeAndByteOrder) {
  // Sets both flags against what the empty host above reports ("64 bit", "little endian"), which
  // covers the other branch of each.
  OperatingSystemInfo system;
  system.is32Bit = true;
  system.isLittleEndian = false;
  const SystemInformation entries = systemInfoOsEntries(system);
  EXPECT_EQ(entries.at("os_architecture"), "32 bit");
  EXPECT_EQ(entries.at("os_endianess"), "big endian");
}

TEST(SystemInformationDocument, ThisHostGivesADocumentWithoutError) {
  SystemInformation document;
  ASSERT_NO_THROW(document = collectSystemInformation());
  EXPECT_EQ(document.count("os_name"), 1u);
  EXPECT_EQ(document.count("motherboard_vendor"), 1u);
  // validUtf8 replaces bad bytes, so a value that comes back unchanged had nothing to replace.
  for (const auto& [key, value] : document) EXPECT_EQ(validUtf8(value), value) << key;
}

}  // namespace
