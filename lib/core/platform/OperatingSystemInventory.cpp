/*
 * Builds the operating system record from two independent sources, so either may fail and leave
 * only its own fields at their defaults. The os-release file is parsed into a key-to-value map,
 * from which two keys are taken; the kernel identity supplies the release and the word size.
 */
#include "OperatingSystemInventory.h"

#include <map>
#include <string_view>

#include "InventoryText.h"

namespace {

// One os-release value: shell-style quotes removed, backslash escapes inside double quotes
// resolved.
std::string unquoteOsReleaseValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Skips the backslash and keeps the character after it; a backslash at the very end has
    // nothing to escape and is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

std::map<std::string, std::string> readOsRelease(const InventoryRoot& root) {
  auto content = readInventoryFile(root.path("/etc/os-release"));
  if (!content) content = readInventoryFile(root.path("/usr/lib/os-release"));
  std::map<std::string, std::string> values;
  if (!content) return values;
  TextLines lines(*content);
  while (const auto next = lines.next()) {
    const std::string_view line = trimInventoryText(*next);
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // A key that occurs twice keeps its last value.
    values[std::string(line.substr(0, equals))] =
        validUtf8(unquoteOsReleaseValue(line.substr(equals + 1)));
  }
  return values;
}

}  // namespace

OperatingSystemInfo queryOperatingSystem(const InventoryRoot& root) {
  OperatingSystemInfo info;
  auto values = readOsRelease(root);
  // operator[] creates an empty string for a missing key, so the name is then simply empty.
  info.name = std::move(values["PRETTY_NAME"]);
  info.buildNumber = std::move(values["VERSION_ID"]);
  if (const auto kernel = root.kernelIdentity()) {
    info.version = kernel->release;
    // Decided by the text alone: "x86_64" and "aarch64" match, "i686" does not.
    info.is64Bit = kernel->machine.find("64") != std::string::npos;
    info.is32Bit = !info.is64Bit;
  }
  return info;
}
