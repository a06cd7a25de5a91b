#include "DiskInventory.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "InventoryText.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSectorBytes = 512;

// Resolves the kernel's octal escapes of blanks, tabs, line ends and backslashes.
std::string unescapeMountText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return validUtf8(out);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// A block device that can hold a file system of the disk: its name ("sda1", "dm-0"), its
// device-mapper name ("vg-root") and its "major:minor".
struct StackedDevice {
  std::string name;
  std::string mapperName;
  std::string device;
};

std::string readDeviceNumber(const fs::path& folder) {
  return readInventoryText(folder / "dev").value_or(std::string());
}

std::vector<std::string> listNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The disk, its partitions and every holder above them (dm, md) with the holders' own
// partitions, each once.
std::vector<StackedDevice> devicesOfDisk(const InventoryRoot& root, const std::string& disk) {
  const auto blockRoot = root.path("/sys/block");
  std::vector<StackedDevice> devices;
  std::set<std::string> seen;
  std::vector<fs::path> pending;
  std::error_code error;
  const auto add = [&](const fs::path& folder, const std::string& name) {
    if (!seen.insert(name).second) return false;
    devices.push_back(
        {name, readInventoryText(folder / "dm" / "name").value_or(""), readDeviceNumber(folder)});
    pending.push_back(folder);
    return true;
  };
  const auto addWithPartitions = [&](const fs::path& folder, const std::string& name) {
    if (!add(folder, name)) return;
    for (const std::string& child : listNames(folder)) {
      if (fs::exists(folder / child / "partition", error)) add(folder / child, child);
    }
  };
  addWithPartitions(blockRoot / disk, disk);
  while (!pending.empty()) {
    const fs::path folder = pending.back();
    pending.pop_back();
    for (const std::string& holder : listNames(folder / "holders")) {
      addWithPartitions(blockRoot / holder, holder);
    }
  }
  return devices;
}

bool mountIsOnDevices(const MountEntry& mount, const std::vector<StackedDevice>& devices) {
  for (const StackedDevice& device : devices) {
    if (!device.device.empty() && mount.device == device.device) return true;
    // File systems such as btrfs report an anonymous device number; their source still
    // names the block device.
    if (mount.source == "/dev/" + device.name) return true;
    if (!device.mapperName.empty() && mount.source == "/dev/mapper/" + device.mapperName) {
      return true;
    }
  }
  return false;
}

std::string udevSerial(const InventoryRoot& root, const std::string& deviceNumber) {
  if (deviceNumber.empty()) return {};
  const auto content = readInventoryFile(root.path("/run/udev/data") / ("b" + deviceNumber));
  if (!content) return {};
  constexpr std::string_view kKey = "E:ID_SERIAL_SHORT=";
  TextLines lines(*content);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    if (line.substr(0, kKey.size()) == kKey) {
      return validUtf8(trimInventoryText(line.substr(kKey.size())));
    }
  }
  return {};
}

void fillVolumes(const InventoryRoot& root, const std::vector<MountEntry>& mounts,
                 const std::string& disk, DiskInfo& info) {
  const auto devices = devicesOfDisk(root, disk);
  std::set<std::string> mountPoints;
  std::map<std::string, std::string> fileSystems;  // device number to its first mount point
  for (const MountEntry& mount : mounts) {
    if (!mountIsOnDevices(mount, devices)) continue;
    if (mountPoints.insert(mount.mountPoint).second) info.volumes.push_back(mount.mountPoint);
    fileSystems.emplace(mount.device, mount.mountPoint);
  }
  bool answered = false;
  uint64_t free = 0;
  for (const auto& [device, mountPoint] : fileSystems) {
    const auto space = root.freeSpace(mountPoint);
    if (!space) continue;
    answered = true;
    free += *space;
  }
  if (answered) info.freeBytes = free;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  TextLines lines(text);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    // id parent major:minor root mount-point options [optional...] - type source options
    const auto fields = splitFields(line);
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 6 || separator + 2 >= fields.size()) continue;
    mounts.push_back({std::string(fields[2]), unescapeMountText(fields[4]),
                      unescapeMountText(fields[separator + 2])});
  }
  return mounts;
}

std::vector<DiskInfo> queryDisks(const InventoryRoot& root) {
  const auto blockRoot = root.path("/sys/block");
  const auto mountInfo = readInventoryFile(root.path("/proc/self/mountinfo"));
  const auto mounts = mountInfo ? parseMountInfo(*mountInfo) : std::vector<MountEntry>();
  std::vector<DiskInfo> disks;
  std::error_code error;
  for (const std::string& name : listNames(blockRoot)) {
    const auto folder = blockRoot / name;
    const auto device = folder / "device";
    if (!fs::exists(device, error)) continue;
    DiskInfo& disk = disks.emplace_back();
    disk.id = static_cast<int32_t>(disks.size() - 1);
    disk.vendor = readInventoryText(device / "vendor").value_or(std::string());
    disk.model = readInventoryText(device / "model").value_or(std::string());
    disk.serialNumber = readInventoryText(device / "serial").value_or(std::string());
    if (disk.serialNumber.empty()) disk.serialNumber = udevSerial(root, readDeviceNumber(folder));
    if (const auto sectors = readInventoryUnsigned(folder / "size")) {
      if (*sectors <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kSectorBytes) {
        disk.sizeBytes = static_cast<int64_t>(*sectors * kSectorBytes);
      } else {
        warnUnparsableInventoryNumber(std::to_string(*sectors), (folder / "size").string());
      }
    }
    fillVolumes(root, mounts, name, disk);
  }
  return disks;
}
