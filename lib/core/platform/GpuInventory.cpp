#include "GpuInventory.h"

#include <cctype>
#include <system_error>

#include "InventoryText.h"
#include "StringFunctions.h"

namespace {

namespace fs = std::filesystem;

bool isHexDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "0x10de" as "10DE"; a text that is not hex leaves the id unset.
std::optional<std::string> readPciId(const fs::path& path) {
  const auto content = readInventoryFile(path);
  if (!content) return std::nullopt;
  std::string_view digits = trimInventoryText(*content);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (!isHexDigits(digits)) {
    warnUnparsableInventoryNumber(*content, path.string());
    return std::nullopt;
  }
  std::string id(digits);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

std::string linkName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.filename().string();
}

std::optional<std::string> readPciIds(const InventoryRoot& root) {
  for (const char* candidate : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    if (auto content = readInventoryFile(root.path(candidate))) return content;
  }
  return std::nullopt;
}

}  // namespace

PciNames lookUpPciNames(std::string_view pciIds, std::string_view vendorId,
                        std::string_view deviceId) {
  PciNames names;
  bool inVendor = false;
  TextLines lines(pciIds);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      if (inVendor) break;  // the vendor's device lines have ended
      if (line.size() > 6 && line.substr(0, 4) == vendorId && line.substr(4, 2) == "  ") {
        names.vendor = validUtf8(trimInventoryText(line.substr(6)));
        inVendor = true;
      }
      continue;
    }
    if (!inVendor || line.size() < 2 || line[1] == '\t') continue;
    const std::string_view device = line.substr(1);
    if (device.size() > 6 && device.substr(0, 4) == deviceId && device.substr(4, 2) == "  ") {
      names.device = validUtf8(trimInventoryText(device.substr(6)));
      break;
    }
  }
  return names;
}

std::vector<GpuInfo> queryGpus(const InventoryRoot& root) {
  const auto drm = root.path("/sys/class/drm");
  std::optional<std::optional<std::string>> pciIds;  // read once, on the first PCI card
  std::vector<GpuInfo> gpus;
  for (const NumberedEntry& card : numberedEntries(drm, "card")) {
    const auto device = drm / card.name / "device";
    std::error_code error;
    if (!fs::exists(device, error)) continue;
    GpuInfo& gpu = gpus.emplace_back();
    gpu.id = static_cast<int32_t>(gpus.size() - 1);
    if (linkName(device / "subsystem") == "pci") {
      gpu.vendorId = readPciId(device / "vendor").value_or(std::string());
      gpu.deviceId = readPciId(device / "device").value_or(std::string());
      if (!gpu.vendorId.empty()) {
        if (!pciIds) pciIds = readPciIds(root);
        if (*pciIds) {
          PciNames names = lookUpPciNames(**pciIds, StringFunctions::toLower(gpu.vendorId),
                                          StringFunctions::toLower(gpu.deviceId));
          gpu.vendor = std::move(names.vendor);
          gpu.model = std::move(names.device);
        }
      }
    } else {
      gpu.vendorId = "0";
      gpu.deviceId = "0";
    }
    const std::string driver = linkName(device / "driver");
    if (!driver.empty() && driver != "." && driver != "..") {
      gpu.driverVersion =
          readInventoryText(root.path("/sys/module") / driver / "version").value_or(std::string());
    }
    if (const auto vram = readInventoryUnsigned(device / "mem_info_vram_total")) {
      gpu.memoryBytes = *vram;
    }
  }
  return gpus;
}
