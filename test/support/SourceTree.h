#pragma once

#include <filesystem>
#include <string_view>

namespace mx::test {

// Paths of the source tree and of the build tree, found when a test runs rather than compiled
// in, so that no object names the folder of its checkout and the compiler cache serves every
// clone alike.

// The source tree's root is MARLIX_SOURCE_DIR (ctest sets it), else the nearest folder above the
// running program that holds this tree.
std::filesystem::path sourceTreePath(std::string_view relative = {});

// The build tree's root is the nearest folder above the running program with a CMakeCache.txt.
std::filesystem::path buildTreePath(std::string_view relative = {});

}  // namespace mx::test
