#include "SignetCredentialFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SecretKey.h"

namespace mx::signet_credentials {

namespace {

bool closeChecked(int fd) {
  // After EINTR the descriptor is gone on Linux; retrying could close another thread's file.
  return ::close(fd) == 0 || errno == EINTR;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    written += size_t(n);
  }
  return true;
}

}  // namespace

bool createNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // The mode is given at creation, so the file is never readable by others, not even briefly;
  // fchmod covers a umask that took owner bits away.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ok = ok && writeAll(fd, bytes);
  ok = ok && ::fsync(fd) == 0;
  return closeChecked(fd) && ok;
}

bool syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return closeChecked(fd) && ok;
}

InstallOutcome installFile(const std::filesystem::path& staged, const std::filesystem::path& target,
                           bool replaceExisting) {
  if (replaceExisting) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return InstallOutcome::Failed;
  } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
             0) {
    if (errno == EEXIST) return InstallOutcome::TargetExists;
    if (errno != EINVAL && errno != ENOSYS) return InstallOutcome::Failed;
    // The file system refuses the flag: link() fails on an existing target just the same.
    if (::link(staged.c_str(), target.c_str()) != 0)
      return errno == EEXIST ? InstallOutcome::TargetExists : InstallOutcome::Failed;
    ::unlink(staged.c_str());
  }
  return syncFolder(target.parent_path()) ? InstallOutcome::Installed : InstallOutcome::Failed;
}

std::optional<std::vector<uint8_t>> readSmallFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes(kMaxSmallFileSize + 1);
  size_t total = 0;
  bool ok = true;
  // Read to the end rather than trusting a size taken before: the file may still grow.
  while (total < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    total += size_t(n);
  }
  ::close(fd);
  if (!ok || total > kMaxSmallFileSize) {
    signet::wipeBytes(bytes);
    return std::nullopt;
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace mx::signet_credentials
