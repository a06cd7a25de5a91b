#include "SourceTree.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mx::test {

namespace {

// The nearest folder above the running program that holds `marker`.
std::filesystem::path folderAboveProgramWith(const std::filesystem::path& marker) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error);
  for (; !error && folder.has_relative_path(); folder = folder.parent_path()) {
    if (std::filesystem::exists(folder / marker, error)) return folder;
  }
  throw std::runtime_error("no folder above this test program holds " + marker.string());
}

std::filesystem::path sourceRoot() {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  if (source != nullptr && *source != '\0') return source;
  return folderAboveProgramWith("test/support/SourceTree.h");
}

}  // namespace

std::filesystem::path sourceTreePath(std::string_view relative) {
  static const std::filesystem::path root = sourceRoot();
  return relative.empty() ? root : root / relative;
}

std::filesystem::path buildTreePath(std::string_view relative) {
  static const std::filesystem::path root = folderAboveProgramWith("CMakeCache.txt");
  return relative.empty() ? root : root / relative;
}

}  // namespace mx::test
