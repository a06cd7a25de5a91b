#pragma once

// Where the system inventory reads the host from: a root folder ("/" in production, a
// fixture tree in tests) under which /proc, /sys, /etc and /run are read, plus the two
// answers that come from system calls rather than files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct KernelIdentity {
  std::string release;  // uname's release, "6.1.0-18-amd64"
  std::string machine;  // uname's machine, "x86_64"
};

class InventoryRoot {
 public:
  using KernelIdentityReader = std::function<std::optional<KernelIdentity>()>;
  // Free bytes (f_bfree × f_frsize) of the file system mounted at a mount point as
  // /proc/self/mountinfo names it; nothing when it cannot be asked.
  using FreeSpaceReader = std::function<std::optional<uint64_t>(const std::string& mountPoint)>;

  // This host: "/", uname and statvfs.
  InventoryRoot();
  // Empty readers answer nothing.
  InventoryRoot(std::filesystem::path root, KernelIdentityReader kernelIdentity,
                FreeSpaceReader freeSpace);

  const std::filesystem::path& root() const { return root_; }
  // `absolute` ("/sys/block") below the root.
  std::filesystem::path path(std::string_view absolute) const;

  std::optional<KernelIdentity> kernelIdentity() const;
  std::optional<uint64_t> freeSpace(const std::string& mountPoint) const;

 private:
  std::filesystem::path root_;
  KernelIdentityReader kernelIdentity_;
  FreeSpaceReader freeSpace_;
};
