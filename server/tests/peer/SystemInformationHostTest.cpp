// The document of this host against readers we did not write: lscpu, lsblk, findmnt, df, ip,
// uname and the shell's reading of os-release; and the same collection as an unprivileged
// uid, which must not see the memory modules or the mainboard serial.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InventoryText.h"
#include "ProcessRunner.h"
#include "StringFunctions.h"
#include "SystemInformation.h"

namespace {

using mx::test::runProcess;
using mx::test::runProcessChecked;
using nlohmann::json;

constexpr const char* kDumpVariable = "MARLIX_SYSTEM_INFORMATION_DUMP";
constexpr const char* kDumpMarker = "SYSTEM-INFORMATION ";

std::string trimmed(const std::string& text) { return std::string(trimInventoryText(text)); }

std::string textOf(const json& value) {
  if (value.is_string()) return trimmed(value.get<std::string>());
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  return {};
}

json runJson(const std::vector<std::string>& argv) { return json::parse(runProcessChecked(argv)); }

// lscpu's "field: data" pairs, nested children included.
void flattenLscpu(const json& entries, std::map<std::string, std::string>& fields) {
  for (const json& entry : entries) {
    fields[entry.value("field", "")] = textOf(entry.value("data", json()));
    if (entry.contains("children")) flattenLscpu(entry["children"], fields);
  }
}

int64_t number(const SystemInformation& document, const std::string& key) {
  return std::stoll(document.at(key));
}

std::vector<std::string> splitVolumes(const std::string& text) {
  std::vector<std::string> volumes;
  if (text.empty()) return volumes;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(", ", start);
    volumes.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return volumes;
}

bool isVirtualBlockDevice(const std::string& name) {
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "nbd"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void collectMountPoints(const json& device, std::set<std::string>& mountPoints) {
  for (const json& point : device.value("mountpoints", json::array())) {
    if (point.is_string() && point.get<std::string>() != "[SWAP]") {
      mountPoints.insert(point.get<std::string>());
    }
  }
  for (const json& child : device.value("children", json::array())) {
    collectMountPoints(child, mountPoints);
  }
}

void collectMounts(const json& filesystems, std::map<std::string, std::string>& deviceByTarget) {
  for (const json& mount : filesystems) {
    deviceByTarget[mount.value("target", "")] = mount.value("maj:min", "");
    if (mount.contains("children")) collectMounts(mount["children"], deviceByTarget);
  }
}

TEST(SystemInformationOnThisHost, OperatingSystemAgreesWithUnameAndOsRelease) {
  MX_SKIP_WITHOUT_PROGRAM("uname");
  const SystemInformation os = systemInfoOsEntries();
  EXPECT_EQ(os.at("os_kernel"), trimmed(runProcessChecked({"uname", "-r"})));
  const bool wide = trimmed(runProcessChecked({"uname", "-m"})).find("64") != std::string::npos;
  EXPECT_EQ(os.at("os_architecture"), wide ? "64 bit" : "32 bit");
  EXPECT_EQ(os.at("os_endianess"), "little endian");
  const char* script =
      "if [ -r /etc/os-release ]; then . /etc/os-release; elif [ -r /usr/lib/os-release ]; then "
      ". /usr/lib/os-release; fi; printf '%s\\n%s\\n' \"$PRETTY_NAME\" \"$VERSION_ID\"";
  std::istringstream release(runProcessChecked({"sh", "-c", script}));
  std::string prettyName;
  std::string versionId;
  std::getline(release, prettyName);
  std::getline(release, versionId);
  EXPECT_EQ(os.at("os_name"), prettyName);
  EXPECT_EQ(os.at("os_version"), versionId);
}

TEST(SystemInformationOnThisHost, ProcessorsAgreeWithLscpu) {
  MX_SKIP_WITHOUT_PROGRAM("lscpu");
  std::map<std::string, std::string> fields;
  flattenLscpu(runJson({"lscpu", "-J"}).at("lscpu"), fields);
  const SystemInformation cpus = systemInfoCpuEntries();
  const int64_t sockets = std::stoll(fields.at("Socket(s):"));
  ASSERT_GT(sockets, 0);
  ASSERT_EQ(cpus.size(), static_cast<size_t>(sockets) * 9);
  const int64_t coresPerSocket = std::stoll(fields.at("Core(s) per socket:"));
  const int64_t threadsPerCore = std::stoll(fields.at("Thread(s) per core:"));

  std::map<std::string, int64_t> cacheBytes;  // "L1d" to one instance's size
  const json caches = runJson({"lscpu", "-J", "-B", "-C=NAME,ONE-SIZE"}).at("caches");
  for (const json& cache : caches) {
    const std::string size = textOf(cache.value("one-size", json()));
    if (!size.empty()) cacheBytes[cache.value("name", "")] = std::stoll(size);
  }
  const auto expectedCache = [&cacheBytes](const char* name) {
    const auto found = cacheBytes.find(name);
    return found == cacheBytes.end() ? -1 : found->second;
  };

  for (int64_t socket = 0; socket < sockets; ++socket) {
    const std::string prefix = "cpu_" + std::to_string(socket) + "_";
    EXPECT_EQ(cpus.at(prefix + "vendor"), fields["Vendor ID:"]);
    EXPECT_EQ(cpus.at(prefix + "model"), fields["Model name:"]);
    EXPECT_EQ(number(cpus, prefix + "physical_cores"), coresPerSocket);
    EXPECT_EQ(number(cpus, prefix + "logical_cores"), coresPerSocket * threadsPerCore);
    // Without cpufreq (a VM) lscpu has no maximum and the default stands.
    const auto maximum = fields.find("CPU max MHz:");
    const int64_t expectedMhz =
        maximum == fields.end() ? -1 : static_cast<int64_t>(std::stod(maximum->second));
    EXPECT_EQ(number(cpus, prefix + "max_frequency"), expectedMhz);
    EXPECT_EQ(number(cpus, prefix + "regular_frequency"), expectedMhz);
    const int64_t l1 = expectedCache("L1d") != -1 ? expectedCache("L1d") : expectedCache("L1");
    EXPECT_EQ(number(cpus, prefix + "L1_cache_size_bytes"), l1);
    EXPECT_EQ(number(cpus, prefix + "L2_cache_size_bytes"), expectedCache("L2"));
    EXPECT_EQ(number(cpus, prefix + "L3_cache_size_bytes"), expectedCache("L3"));
  }
}

TEST(SystemInformationOnThisHost, DisksAgreeWithLsblkFindmntAndDf) {
  MX_SKIP_WITHOUT_PROGRAM("lsblk");
  MX_SKIP_WITHOUT_PROGRAM("findmnt");
  MX_SKIP_WITHOUT_PROGRAM("df");
  const SystemInformation disks = systemInfoDiskEntries();
  const json devices =
      runJson({"lsblk", "-J", "-b", "-o", "NAME,TYPE,SIZE,VENDOR,MODEL,SERIAL,MOUNTPOINTS"})
          .at("blockdevices");
  std::vector<json> physical;
  for (const json& device : devices) {
    if (!isVirtualBlockDevice(device.value("name", ""))) physical.push_back(device);
  }
  std::map<std::string, std::string> deviceByTarget;
  collectMounts(runJson({"findmnt", "-J", "-o", "TARGET,MAJ:MIN"}).at("filesystems"),
                deviceByTarget);

  size_t index = 0;
  for (; disks.count("disk_" + std::to_string(index) + "_size_bytes"); ++index) {
    const std::string prefix = "disk_" + std::to_string(index) + "_";
    // lsblk's device of the same size and model.
    const json* match = nullptr;
    for (const json& device : physical) {
      if (textOf(device.value("size", json())) == disks.at(prefix + "size_bytes") &&
          textOf(device.value("model", json())) == disks.at(prefix + "model")) {
        match = &device;
      }
    }
    ASSERT_NE(match, nullptr) << prefix << " has no lsblk device";
    for (const char* field : {"vendor", "serial"}) {
      const std::string theirs = textOf(match->value(field, json()));
      const std::string key = prefix + (std::string(field) == "serial" ? "serial_number" : field);
      if (!theirs.empty()) {
        EXPECT_EQ(disks.at(key), theirs) << key;
      }
    }
    std::set<std::string> expectedVolumes;
    collectMountPoints(*match, expectedVolumes);
    const auto volumes = splitVolumes(disks.at(prefix + "volumes"));
    EXPECT_EQ(std::set<std::string>(volumes.begin(), volumes.end()), expectedVolumes) << prefix;
    if (volumes.empty()) {
      EXPECT_EQ(disks.at(prefix + "free_bytes"), "18446744073709551615");
      continue;
    }
    // df's size minus used is f_bfree × f_frsize; each file system (findmnt's device
    // number) counts once. Others write to these file systems meanwhile: allow 2 GiB.
    std::map<std::string, uint64_t> freeByFileSystem;
    for (const std::string& volume : volumes) {
      ASSERT_TRUE(deviceByTarget.count(volume)) << volume << " is not in findmnt's list";
      std::istringstream df(runProcessChecked({"df", "-B1", "--output=size,used", "--", volume}));
      std::string header;
      std::getline(df, header);
      uint64_t size = 0;
      uint64_t used = 0;
      ASSERT_TRUE(df >> size >> used) << volume;
      freeByFileSystem[deviceByTarget[volume]] = size - used;
    }
    uint64_t expectedFree = 0;
    for (const auto& [device, free] : freeByFileSystem) expectedFree += free;
    const double ours = std::stod(disks.at(prefix + "free_bytes"));
    EXPECT_NEAR(ours, static_cast<double>(expectedFree), 2.0 * 1024 * 1024 * 1024) << prefix;
  }
  EXPECT_EQ(index, physical.size());
}

// One try of the adapter comparison: what interfaces and addresses other tests create in
// this namespace meanwhile can make a try disagree.
std::string compareAdaptersWithIp() {
  const SystemInformation network = systemInfoNetworkEntries();
  const json links = runJson({"ip", "-j", "addr"});
  std::set<std::string> expectedIndexes;
  for (const json& link : links) {
    const std::string index = std::to_string(link.value("ifindex", 0));
    bool loopback = false;
    for (const json& flag : link.value("flags", json::array())) loopback |= flag == "LOOPBACK";
    const json addresses = link.value("addr_info", json::array());
    if (loopback || addresses.empty()) continue;
    expectedIndexes.insert(index);
    const std::string prefix = "network_" + index + "_";
    if (!network.count(prefix + "description")) return index + " is missing";
    if (network.at(prefix + "description") != link.value("ifname", "")) return index + " name";
    if (StringFunctions::toLower(network.at(prefix + "mac")) != link.value("address", "")) {
      return index + " mac";
    }
    std::set<std::string> ipv4;
    std::set<std::string> ipv6;
    std::map<std::string, int> prefixes;
    for (const json& address : addresses) {
      const std::string local = address.value("local", "");
      (address.value("family", "") == "inet" ? ipv4 : ipv6).insert(local);
      prefixes[local] = address.value("prefixlen", -1);
    }
    const std::string v4 = network.at(prefix + "ipv4");
    const std::string v6 = network.at(prefix + "ipv6");
    if (v4.empty() != ipv4.empty() || (!v4.empty() && !ipv4.count(v4))) return index + " ipv4";
    if (v6.empty() != ipv6.empty() || (!v6.empty() && !ipv6.count(v6))) return index + " ipv6";
    if (!v6.empty() && network.at(prefix + "mask6") != std::to_string(prefixes[v6])) {
      return index + " mask6";
    }
    if (!v4.empty()) {
      const int length = prefixes[v4];
      const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
      const std::string dotted = std::to_string(mask >> 24) + "." +
                                 std::to_string(mask >> 16 & 255) + "." +
                                 std::to_string(mask >> 8 & 255) + "." + std::to_string(mask & 255);
      if (network.at(prefix + "mask4") != dotted) return index + " mask4";
    }
  }
  std::set<std::string> ourIndexes;
  for (const auto& [key, value] : network) {
    if (key.size() > 16 && key.substr(key.size() - 16) == "_interface_index") {
      ourIndexes.insert(value);
    }
  }
  if (ourIndexes != expectedIndexes) return "interface sets differ";
  return {};
}

TEST(SystemInformationOnThisHost, AdaptersAgreeWithIp) {
  MX_SKIP_WITHOUT_PROGRAM("ip");
  std::string difference;
  for (int attempt = 0; attempt < 3; ++attempt) {
    difference = compareAdaptersWithIp();
    if (difference.empty()) break;
  }
  EXPECT_EQ(difference, "");
}

TEST(SystemInformationOnThisHost, SectionsTheHostCannotFillKeepTheirDefaults) {
  const SystemInformation document = collectSystemInformation();
  std::error_code error;
  if (!std::filesystem::exists("/sys/class/drm", error)) {
    EXPECT_EQ(document.count("gpu_0_vendor"), 0u);
  }
  if (!std::filesystem::exists("/sys/class/dmi/id/board_vendor", error)) {
    EXPECT_EQ(document.at("motherboard_vendor"), "");
  }
  if (!std::filesystem::exists("/sys/firmware/dmi/entries", error)) {
    EXPECT_EQ(document.count("memory_0_vendor"), 0u);
  }
  EXPECT_EQ(document.count("os_name"), 1u);
}

// Run as itself under setpriv: prints the document, one marked line per entry.
TEST(SystemInformationOnThisHost, UnprivilegedRunSeesNoModulesNorBoardSerial) {
  if (std::getenv(kDumpVariable) != nullptr) {
    for (const auto& [key, value] : collectSystemInformation()) {
      std::cout << kDumpMarker << key << "=" << value << "\n";
    }
    return;
  }
  MX_SKIP_WITHOUT_PROGRAM("setpriv");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged uid";
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const auto result = runProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
       std::string(kDumpVariable) + "=1", "ASAN_OPTIONS=detect_leaks=0", self,
       "--gtest_filter=SystemInformationOnThisHost.UnprivilegedRunSeesNoModulesNorBoardSerial"});
  ASSERT_TRUE(result.ok()) << result.output;
  SystemInformation document;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kDumpMarker, 0) != 0) continue;
    line = line.substr(std::string(kDumpMarker).size());
    const size_t equals = line.find('=');
    document[line.substr(0, equals)] = line.substr(equals + 1);
  }
  ASSERT_EQ(document.count("os_name"), 1u) << result.output;
  for (const auto& [key, value] : document) EXPECT_NE(key.rfind("memory_", 0), 0u) << key;
  EXPECT_EQ(document.at("motherboard_serial_number"), "");
  // What needs no privilege is the same as root sees.
  const SystemInformation asRoot = collectSystemInformation();
  for (const char* key : {"os_name", "os_kernel", "motherboard_vendor"}) {
    EXPECT_EQ(document.at(key), asRoot.at(key)) << key;
  }
}

}  // namespace
