/*
 * Supplies the host's answers to the inventory queries through one object, so that a different
 * root and other readers can replace the real system. The default constructor delegates to the
 * general one with "/" and the two system-call readers defined here.
 */
#include "InventoryRoot.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "InventoryText.h"

namespace {

std::optional<KernelIdentity> hostKernelIdentity() {
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  return KernelIdentity{validUtf8(names.release), validUtf8(names.machine)};
}

std::optional<uint64_t> hostFreeSpace(const std::string& mountPoint) {
  struct statvfs space {};
  if (statvfs(mountPoint.c_str(), &space) != 0) return std::nullopt;
  // f_bfree counts in units of f_frsize: 1000 free blocks of 4096 bytes give 4,096,000. Both are
  // widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(space.f_bfree) * static_cast<uint64_t>(space.f_frsize);
}

}  // namespace

InventoryRoot::InventoryRoot() : InventoryRoot("/", hostKernelIdentity, hostFreeSpace) {}

InventoryRoot::InventoryRoot(std::filesystem::path root, KernelIdentityReader kernelIdentity,
                             FreeSpaceReader freeSpace)
    : root_(std::move(root)),
      kernelIdentity_(std::move(kernelIdentity)),
      freeSpace_(std::move(freeSpace)) {}

std::filesystem::path InventoryRoot::path(std::string_view absolute) const {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  // The leading slashes had to go: appending an absolute path with `/` would discard root_ and
  // read the real host.
  return root_ / absolute;
}

std::optional<KernelIdentity> InventoryRoot::kernelIdentity() const {
  // Calling an empty std::function would throw, so an absent reader is answered here.
  if (!kernelIdentity_) return std::nullopt;
  return kernelIdentity_();
}

std::optional<uint64_t> InventoryRoot::freeSpace(const std::string& mountPoint) const {
  if (!freeSpace_) return std::nullopt;
  return freeSpace_(mountPoint);
}
