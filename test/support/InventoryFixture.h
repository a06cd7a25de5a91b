#pragma once

// Fixture trees for the system inventory (lib/core/tests/fixtures/inventory): the root, with
// uname and statvfs answered from the tree's own "uname" and "free-space" files.

#include <filesystem>
#include <string>

#include "InventoryRoot.h"

namespace mx::test {

// The fixture folder of `name` in the source tree (MARLIX_SOURCE_DIR).
std::filesystem::path inventoryFixturePath(const std::string& name);
InventoryRoot fixtureInventoryRoot(const std::string& name);

}  // namespace mx::test
