#include "InventoryFixture.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace mx::test {

std::filesystem::path inventoryFixturePath(const std::string& name) {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  const std::filesystem::path root = source != nullptr ? source : ".";
  return root / "lib" / "core" / "tests" / "fixtures" / "inventory" / name;
}

InventoryRoot fixtureInventoryRoot(const std::string& name) {
  const auto folder = inventoryFixturePath(name);
  std::optional<KernelIdentity> kernel;
  if (std::ifstream uname(folder / "uname"); uname) {
    KernelIdentity identity;
    if (uname >> identity.release >> identity.machine) kernel = identity;
  }
  std::map<std::string, uint64_t> freeSpace;
  std::ifstream table(folder / "free-space");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    uint64_t bytes = 0;
    if (!(fields >> bytes)) continue;
    std::string mountPoint;
    std::getline(fields >> std::ws, mountPoint);
    freeSpace[mountPoint] = bytes;
  }
  return InventoryRoot(
      folder, [kernel] { return kernel; },
      [freeSpace](const std::string& mountPoint) -> std::optional<uint64_t> {
        const auto found = freeSpace.find(mountPoint);
        if (found == freeSpace.end()) return std::nullopt;
        return found->second;
      });
}

}  // namespace mx::test
