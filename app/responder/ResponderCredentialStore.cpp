/*
 * Keeps a block of operational keys encrypted on disk and reads it back. `install` makes the
 * folder and master key when they are absent, seals the keys into an image, stages that image
 * under a random name and moves it onto the key file; `inspect` goes the other way and opens the
 * image with the master key. The two files belong together, since a key file can't be opened
 * without the master key it was sealed with. Buffers that held key material are wiped on success
 * and failure alike.
 */
#include "ResponderCredentialStore.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "AesGcm.h"
#include "OVLogging.h"
#include "SecretKey.h"
#include "SignetCredentialFiles.h"
#include "SignetHexText.h"

namespace fs = std::filesystem;
namespace files = mx::signet_credentials;

namespace {

// Fills bytes 0 to 7 of the image. The nonce follows at 8, the cipher text at 8 + 12 = 20 and the
// tag at 20 + 128 = 148, which with 16 tag bytes makes 164.
constexpr std::string_view kMagic = "TMSIG001";
// Bound into every tag; never stored. Exactly 41 characters.
constexpr std::string_view kAssociatedData = "Marlix Tamsel Sig-Net operational keys v1";
// Sealing and opening must use the same bytes here: after any change to the text, existing key
// files fail authentication.
static_assert(kAssociatedData.size() == 41);
constexpr size_t kKeyFileReadLimit = 512;
constexpr mode_t kOwnerOnlyFolder = S_IRWXU;

// Uses lstat, so a symbolic link is judged by its own mode and not its target's. Mode 0640 warns
// and 0600 doesn't; a path that can't be examined is passed over silently.
void warnWhenShared(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    OVPLOG_WARNING << "Sig-Net credential path is accessible to other users: " << path.string();
  }
}

int failed(std::string& error, const char* text) {
  error = text;
  return ResponderCredentialStore::kFailed;
}

}  // namespace

ResponderCredentialStore::Paths ResponderCredentialStore::pathsFor(const fs::path& folder) {
  return Paths{folder, folder / "master.key", folder / "operational-keys.credential"};
}

void ResponderCredentialStore::clearKeys(KeyBlock keys) { signet::wipeBytes(keys); }

std::optional<std::array<uint8_t, ResponderCredentialStore::kFileSize>>
ResponderCredentialStore::write(KeyBlockView keys, std::span<const uint8_t, 32> masterKey) {
  std::array<uint8_t, kFileSize> image{};
  std::copy(kMagic.begin(), kMagic.end(), image.begin());
  const std::span<uint8_t, kFileSize> out(image);
  const auto nonce = out.subspan<kNonceOffset, signet::kAesGcmNonceSize>();
  // The nonce is drawn straight into the image, and || makes sure it is there before the seal uses
  // it. Each call needs a new one, because AES-GCM loses its protection when a nonce is repeated
  // under the same key.
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1 ||
      !signet::aesGcmSeal(keys, signet::asBytes(kAssociatedData), masterKey, nonce,
                          out.subspan<kCipherOffset, kKeyBlockSize>(),
                          out.subspan<kTagOffset, signet::kAesGcmTagSize>())) {
    signet::wipeBytes(image);
    return std::nullopt;
  }
  return image;
}

bool ResponderCredentialStore::read(std::span<const uint8_t> image,
                                    std::span<const uint8_t, 32> masterKey, KeyBlock keys) {
  // Cleared before the checks, so an image refused for its size or magic leaves zeros instead of
  // older keys.
  clearKeys(keys);
  // The size is compared first because taking the first 8 bytes of a shorter span would be
  // undefined.
  if (image.size() != kFileSize || signet::asText(image.first(kMagic.size())) != kMagic)
    return false;
  const std::span<const uint8_t, kFileSize> in(image.data(), kFileSize);
  return signet::aesGcmOpen(in.subspan<kCipherOffset, kKeyBlockSize>(),
                            signet::asBytes(kAssociatedData), masterKey,
                            in.subspan<kNonceOffset, signet::kAesGcmNonceSize>(),
                            in.subspan<kTagOffset, signet::kAesGcmTagSize>(), keys);
}

bool ResponderCredentialStore::readWholeFile(const fs::path& path, std::vector<uint8_t>& out,
                                             size_t limit) {
  std::optional<std::vector<uint8_t>> bytes = files::readSmallFile(path);
  if (!bytes) return false;
  if (bytes->size() > limit) {
    signet::wipeBytes(*bytes);
    return false;
  }
  // `out` is touched only once the new content is accepted; its old bytes are wiped before the
  // move lets go of them.
  signet::wipeBytes(out);
  out = std::move(*bytes);
  return true;
}

bool ResponderCredentialStore::readMasterKey(const fs::path& path, std::span<uint8_t, 32> out) {
  std::vector<uint8_t> bytes;
  // Limit and comparison together demand exactly 32 bytes: 33 fails the limit, 31 fails the
  // comparison. On failure `out` is left as it was.
  const bool ok = readWholeFile(path, bytes, 32) && bytes.size() == out.size();
  if (ok) std::copy(bytes.begin(), bytes.end(), out.begin());
  signet::wipeBytes(bytes);
  return ok;
}

fs::path ResponderCredentialStore::stagingPath(const Paths& paths) {
  std::array<uint8_t, 8> random;
  if (RAND_bytes(random.data(), int(random.size())) != 1) return {};
  // Lies in the same folder as the key file, so the later install stays within one directory.
  return paths.folder / (".signet-keys-" + signet::hexText(random, false));
}

bool ResponderCredentialStore::writeNewFile(const fs::path& path, std::span<const uint8_t> bytes) {
  if (files::createNewFile(path, bytes)) return true;
  // EEXIST means the name belongs to someone else: leave it alone.
  if (errno != EEXIST) ::unlink(path.c_str());
  return false;
}

int ResponderCredentialStore::inspect(const Paths& paths, KeyBlock keys, std::string& error) {
  clearKeys(keys);
  struct stat info;
  if (::stat(paths.keyFile.c_str(), &info) != 0) {
    // Only ENOENT means that no credential exists. Any other error is a failure, so that an
    // unreadable path isn't mistaken for a device without keys.
    if (errno == ENOENT) return kAbsent;
    return failed(error, "Sig-Net credential could not be inspected");
  }
  warnWhenShared(paths.folder);
  warnWhenShared(paths.masterKey);
  std::vector<uint8_t> image;
  std::array<uint8_t, 32> masterKey{};
  const bool ok = readWholeFile(paths.keyFile, image, kKeyFileReadLimit) &&
                  readMasterKey(paths.masterKey, masterKey) && read(image, masterKey, keys);
  signet::wipeBytes(image);
  signet::wipeBytes(masterKey);
  if (!ok) {
    clearKeys(keys);
    return failed(error, "Sig-Net operational credential is unavailable or failed authentication");
  }
  return kOk;
}

int ResponderCredentialStore::install(const Paths& paths, KeyBlockView keys, bool replaceExisting,
                                      std::string& error) {
  std::error_code ignored;
  if (paths.folder.has_parent_path()) fs::create_directories(paths.folder.parent_path(), ignored);
  // Owner-only from the start: the mode is given here and never tightened later.
  if (::mkdir(paths.folder.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST)
    return failed(error, "Sig-Net credential directory is unavailable");
  struct stat info;
  if (::lstat(paths.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return failed(error, "Sig-Net credential directory is unavailable");
  warnWhenShared(paths.folder);

  if (::lstat(paths.masterKey.c_str(), &info) != 0) {
    // A new master key would make an existing key file unreadable for ever.
    if (::lstat(paths.keyFile.c_str(), &info) == 0)
      return failed(error, "Sig-Net credential master key is missing");
    std::array<uint8_t, 32> fresh;
    const bool made =
        RAND_bytes(fresh.data(), int(fresh.size())) == 1 && writeNewFile(paths.masterKey, fresh);
    signet::wipeBytes(fresh);
    if (!made) return failed(error, "Sig-Net credential master key could not be persisted");
  }

  std::array<uint8_t, 32> masterKey{};
  // Read back from disk even when it was just made, so the keys are sealed with what the file
  // really holds.
  if (!readMasterKey(paths.masterKey, masterKey)) {
    signet::wipeBytes(masterKey);
    return failed(error, "Sig-Net credential master key is unavailable");
  }
  std::optional<std::array<uint8_t, kFileSize>> image = write(keys, masterKey);
  signet::wipeBytes(masterKey);
  if (!image) return failed(error, "Sig-Net operational keys could not be encrypted");

  const fs::path staged = stagingPath(paths);
  const bool stagedOk = !staged.empty() && writeNewFile(staged, *image);
  signet::wipeBytes(*image);
  if (!stagedOk) return failed(error, "Sig-Net encrypted credential could not be staged");
  const files::InstallOutcome outcome = files::installFile(staged, paths.keyFile, replaceExisting);
  ::unlink(staged.c_str());
  switch (outcome) {
    case files::InstallOutcome::Installed:
      return kOk;
    case files::InstallOutcome::TargetExists:
      return failed(error, "Sig-Net operational credential already exists");
    case files::InstallOutcome::Failed:
      break;
  }
  return failed(error, "Sig-Net encrypted credential could not be installed");
}

// The key file goes first. If the second step fails, a lone master key remains, which `install`
// can use again; the other order could leave a key file without its master key, which `install`
// refuses. A missing file or folder isn't an error, so a repeated call gives kAbsent.
int ResponderCredentialStore::erase(const Paths& paths, std::string& error) {
  bool removedKeyFile = true;
  if (::unlink(paths.keyFile.c_str()) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      return failed(error, "Sig-Net operational credential could not be erased");
    removedKeyFile = false;
  }
  if (::unlink(paths.masterKey.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return failed(error, "Sig-Net credential master key could not be erased");
  ::rmdir(paths.folder.c_str());  // only succeeds when empty, which is all we want
  return removedKeyFile ? kOk : kAbsent;
}
