#include "WritablePaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "OVLogging.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

const char* nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The home folder of the process's user from the password database.
fs::path passwordDatabaseHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  return found->pw_dir;
}

fs::path homeFolder() {
  if (const char* home = nonEmptyEnvironment("HOME")) return home;
  return passwordDatabaseHome();
}

[[noreturn]] void failToCreate(const fs::path& path, const std::error_code& error) {
  throw std::runtime_error("Failed to create writable directory '" + path.string() +
                           "': " + error.message());
}

// Whether group or others may enter the folder.
bool enterableByOthers(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  return (info.st_mode & (S_IXGRP | S_IXOTH)) != 0;
}

// Ensures `folder`, warning when it was there already and others can enter it.
void ensurePrivateFolder(const fs::path& folder) {
  std::error_code error;
  const bool existed = fs::is_directory(folder, error);
  ensureWritableDirectory(folder);
  if (existed && enterableByOthers(folder)) {
    OVLOG(3)
        .metadata("path", folder.string())
        .message("Writable folder can be entered by other users");
  }
}

}  // namespace

fs::path localApplicationDataFolder() {
  if (const char* xdg = nonEmptyEnvironment("XDG_DATA_HOME")) {
    if (fs::path(xdg).is_absolute()) return xdg;
  }
  const fs::path home = homeFolder();
  if (!home.empty()) return home / ".local" / "share";
  return {};
}

fs::path resolveWritableRoot() {
  if (const char* root = nonEmptyEnvironment("MARLIX_WRITABLE_ROOT")) return root;
  fs::path data = localApplicationDataFolder();
  if (!data.empty()) return data / "Marlix";
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path(".") : current;
}

fs::path ensureWritableDirectory(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_directory(status))
    throw std::runtime_error("Writable path is not a directory: " + path.string());

  error = createPrivateDirectories(path);
  if (error) failToCreate(path, error);

  if (!fs::is_directory(path, error))
    throw std::runtime_error("Writable directory is unavailable: " + path.string());
  return path;
}

std::error_code createPrivateDirectories(const fs::path& path, fs::path* failedFolder) {
  // The missing folders from the innermost outwards, then made from the outermost in.
  std::error_code error;
  std::vector<fs::path> missing;
  for (fs::path folder = path; !folder.empty(); folder = folder.parent_path()) {
    if (fs::symlink_status(folder, error).type() != fs::file_type::not_found) break;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) == 0) continue;
    const int code = errno;
    // Another process may have made it in the meantime.
    if (code == EEXIST && fs::is_directory(*it, error)) continue;
    if (failedFolder != nullptr) *failedFolder = *it;
    return std::error_code(code, std::generic_category());
  }
  return {};
}

fs::path ensureWritableRoot() { return ensureWritableDirectory(resolveWritableRoot()); }

fs::path dataDirectory() { return ensureWritableDirectory(resolveWritableRoot() / "data"); }

void initializeWritablePaths() {
  const fs::path root = resolveWritableRoot();
  ensurePrivateFolder(root);
  ensurePrivateFolder(root / "data");
  for (const fs::path& folder : {root / "logs", root / "sentry", root / "backup", root / "uploads",
                                 root / "uploads" / "tolvex"})
    ensureWritableDirectory(folder);
}
