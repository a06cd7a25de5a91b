/*
 * Replaces a file in two steps, staging the bytes and then renaming. Staging writes and syncs the
 * data before the rename can expose it under the final name; replaceFileDurably() runs both and
 * clears up after a failed rename.
 */
#include "DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool fail(std::string* error, const char* step, int code) {
  if (error != nullptr) *error = std::string(step) + ": " + std::strerror(code);
  return false;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest and retries when
    // a signal interrupts it.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(size_t(written));
  }
  return true;
}

}  // namespace

bool stageFileDurably(const std::filesystem::path& staged, std::span<const uint8_t> bytes,
                      std::string* error) {
  const int fd =
      ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(error, "open", errno);
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int code = errno;
    ::close(fd);
    ::unlink(staged.c_str());
    return fail(error, "write", code);
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(staged.c_str());
    return fail(error, "close", code);
  }
  return true;
}

bool commitStagedFile(const std::filesystem::path& staged, const std::filesystem::path& path,
                      std::string* error) {
  if (::rename(staged.c_str(), path.c_str()) != 0) return fail(error, "rename", errno);
  // A bare file name has no parent path, so the current folder is synced.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename has happened; a folder that cannot sync does not undo it
    ::close(dir);
  }
  return true;
}

bool replaceFileDurably(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        std::string* error) {
  const std::filesystem::path staged = path.string() + ".tmp";
  if (!stageFileDurably(staged, bytes, error)) return false;
  if (!commitStagedFile(staged, path, error)) {
    ::unlink(staged.c_str());
    return false;
  }
  return true;
}
