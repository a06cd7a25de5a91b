#include "WritablePaths.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace {

const char* nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::filesystem::path localApplicationDataFolder() {
  if (const char* xdg = nonEmptyEnvironment("XDG_DATA_HOME")) return xdg;
  if (const char* home = nonEmptyEnvironment("HOME"))
    return std::filesystem::path(home) / ".local" / "share";
  return {};
}

std::filesystem::path resolveWritableRoot() {
  if (const char* root = nonEmptyEnvironment("MARLIX_WRITABLE_ROOT")) return root;
  std::filesystem::path data = localApplicationDataFolder();
  if (!data.empty()) return data / "Marlix";
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".") : current;
}

std::filesystem::path ensureWritableDirectory(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw std::runtime_error("Writable path is not a directory: " + path.string());
  std::filesystem::create_directories(path, error);
  if (error) {
    throw std::runtime_error("Failed to create writable directory '" + path.string() +
                             "': " + error.message());
  }
  if (!std::filesystem::is_directory(path, error))
    throw std::runtime_error("Writable directory is unavailable: " + path.string());
  return path;
}
