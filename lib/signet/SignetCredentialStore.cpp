#include "SignetCredentialStore.h"

#include <errno.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "SecretKey.h"
#include "Sha256.h"
#include "SignetCredentialEnvelope.h"
#include "SignetCredentialFiles.h"
#include "SignetHexText.h"

namespace mx::signet_credentials {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOwnerOnlyFolder = S_IRWXU;

SignetCredentialResult result(SignetCredentialStatus status, std::string message = {}) {
  return SignetCredentialResult{status, std::move(message)};
}
SignetCredentialResult failed(std::string message) {
  return result(SignetCredentialStatus::Failed, std::move(message));
}
const SignetCredentialResult kOk = result(SignetCredentialStatus::Ok);

SignetCredentialReadResult readFailure(SignetCredentialStatus status, std::string message) {
  SignetCredentialReadResult read;
  read.status = status;
  read.message = std::move(message);
  return read;
}

std::string lowerHex(std::span<const uint8_t> bytes) { return signet::hexText(bytes, false); }

bool validReference(std::string_view reference) {
  return !reference.empty() && reference.size() <= kMaxCredentialReferenceLength;
}

enum class Presence { Present, Absent, Unknown };

// lstat, so that a link or a folder under the name counts as present too.
Presence presenceOf(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return Presence::Present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

void removeQuietly(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

SignetCredentialReadResult::SignetCredentialReadResult(SignetCredentialReadResult&& other) noexcept
    : status(other.status),
      message(std::move(other.message)),
      plaintext(std::move(other.plaintext)) {
  other.wipe();
}

SignetCredentialReadResult& SignetCredentialReadResult::operator=(
    SignetCredentialReadResult&& other) noexcept {
  if (this != &other) {
    wipe();
    status = other.status;
    message = std::move(other.message);
    plaintext = std::move(other.plaintext);
    other.wipe();
  }
  return *this;
}

void SignetCredentialReadResult::wipe() {
  signet::wipeBytes(plaintext);
  plaintext.clear();
  plaintext.shrink_to_fit();
  message.clear();
}

fs::path signetCredentialFolder(const fs::path& writableRoot) {
  return writableRoot / "data" / kSignetCredentialFolderName;
}

bool isInSignetCredentialFolder(const fs::path& path) {
  for (const fs::path& part : path.lexically_normal())
    if (part == kSignetCredentialFolderName) return true;
  return false;
}

EncryptedFileSignetCredentialStore::EncryptedFileSignetCredentialStore(
    fs::path folder, MasterKeyStagedHook masterKeyStaged)
    : folder_(std::move(folder)),
      masterKeyPath_(folder_ / kMasterKeyFileName),
      masterKeyStaged_(std::move(masterKeyStaged)) {}

fs::path EncryptedFileSignetCredentialStore::credentialPath(std::string_view reference) const {
  std::array<uint8_t, 32> digest;
  signet::sha256(signet::asBytes(reference), digest);
  return folder_ / (lowerHex(digest) + std::string(kCredentialExtension));
}

fs::path EncryptedFileSignetCredentialStore::stagedPath() const {
  std::array<uint8_t, 8> random;
  if (RAND_bytes(random.data(), int(random.size())) != 1) return {};
  return folder_ / (std::string(kStagedPrefix) + lowerHex(random));
}

SignetCredentialResult EncryptedFileSignetCredentialStore::prepare() {
  const SignetCredentialResult unavailable =
      result(SignetCredentialStatus::Unavailable, "Sig-Net credential directory is unavailable");
  std::error_code error;
  if (folder_.has_parent_path()) fs::create_directories(folder_.parent_path(), error);
  // The folder is owner-only from its creation on, not only after a later chmod.
  if (::mkdir(folder_.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) return unavailable;
  struct stat info;
  if (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return unavailable;
  if (::chmod(folder_.c_str(), kOwnerOnlyFolder) != 0)
    return failed("Sig-Net credential directory permissions could not be restricted");

  switch (presenceOf(masterKeyPath_)) {
    case Presence::Present:
      return kOk;
    case Presence::Unknown:
      return failed("Sig-Net credential directory could not be inspected");
    case Presence::Absent:
      break;
  }

  // A new key while sealed credentials exist would make them unreadable for ever.
  fs::directory_iterator entry(folder_, error);
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    if (entry->path().extension() == kCredentialExtension) {
      // Another creator may have installed its key and sealed a credential since the check.
      if (presenceOf(masterKeyPath_) == Presence::Present) return kOk;
      return failed("Sig-Net credential master key is missing while encrypted credentials exist");
    }
  }
  if (error) return failed("Sig-Net credential directory could not be inspected");

  std::array<uint8_t, 32> key;
  if (RAND_bytes(key.data(), int(key.size())) != 1) {
    signet::wipeBytes(key);
    return failed("Sig-Net credential master key could not be generated securely");
  }
  // Staged and flushed first, then installed without replacement: "master.key" is either
  // absent or complete, and a loser of a race reads the winner's whole key.
  const fs::path staged = stagedPath();
  const bool written = !staged.empty() && createNewFile(staged, key);
  signet::wipeBytes(key);
  if (!written) {
    removeQuietly(staged);
    return failed("Sig-Net credential master key could not be persisted");
  }
  if (masterKeyStaged_) masterKeyStaged_();
  const InstallOutcome installed = installFile(staged, masterKeyPath_, false);
  removeQuietly(staged);
  if (installed == InstallOutcome::Installed) return kOk;
  if (installed == InstallOutcome::TargetExists) {
    std::array<uint8_t, 32> winner;
    const SignetCredentialResult winnerKey = readMasterKey(winner);
    signet::wipeBytes(winner);
    if (winnerKey.status == SignetCredentialStatus::Ok) return kOk;
  }
  return failed("Sig-Net credential master key could not be persisted");
}

SignetCredentialResult EncryptedFileSignetCredentialStore::readMasterKey(
    std::span<uint8_t, 32> key) {
  std::optional<std::vector<uint8_t>> bytes = readSmallFile(masterKeyPath_);
  const bool ok = bytes && bytes->size() == key.size();
  if (ok) std::copy(bytes->begin(), bytes->end(), key.begin());
  if (bytes) signet::wipeBytes(*bytes);
  return ok ? kOk : failed("Sig-Net credential master key is missing or invalid");
}

SignetCredentialResult EncryptedFileSignetCredentialStore::install(
    std::string_view reference, std::span<const uint8_t> plaintext, bool replaceExisting) {
  if (!validReference(reference) || plaintext.empty() || plaintext.size() > kMaxCredentialPlaintext)
    return failed("Sig-Net credential input is invalid");
  SignetCredentialResult prepared = prepare();
  if (prepared.status != SignetCredentialStatus::Ok) return prepared;

  std::array<uint8_t, 32> key;
  SignetCredentialResult keyRead = readMasterKey(key);
  if (keyRead.status != SignetCredentialStatus::Ok) {
    signet::wipeBytes(key);
    return keyRead;
  }
  std::optional<std::vector<uint8_t>> envelope =
      sealCredentialEnvelope(plaintext, signet::asBytes(reference), key);
  signet::wipeBytes(key);
  if (!envelope) return failed("Sig-Net credential encryption failed");

  const fs::path staged = stagedPath();
  if (staged.empty() || !createNewFile(staged, *envelope)) {
    removeQuietly(staged);
    return failed("Sig-Net encrypted credential could not be staged");
  }
  // Without replacement the rename itself refuses an installed credential, so two writers of
  // one reference cannot overwrite each other.
  const InstallOutcome installed = installFile(staged, credentialPath(reference), replaceExisting);
  removeQuietly(staged);
  switch (installed) {
    case InstallOutcome::Installed:
      return kOk;
    case InstallOutcome::TargetExists:
      return result(SignetCredentialStatus::AlreadyExists);
    case InstallOutcome::Failed:
      break;
  }
  return failed("Sig-Net encrypted credential could not be installed atomically");
}

SignetCredentialResult EncryptedFileSignetCredentialStore::write(
    std::string_view reference, std::span<const uint8_t> plaintext) {
  return install(reference, plaintext, false);
}

SignetCredentialResult EncryptedFileSignetCredentialStore::replace(
    std::string_view reference, std::span<const uint8_t> plaintext) {
  switch (presenceOf(credentialPath(reference))) {
    case Presence::Present:
      return install(reference, plaintext, true);
    case Presence::Absent:
      return result(SignetCredentialStatus::NotFound);
    case Presence::Unknown:
      break;
  }
  return failed("Sig-Net credential could not be inspected");
}

SignetCredentialReadResult EncryptedFileSignetCredentialStore::read(std::string_view reference) {
  if (!validReference(reference))
    return readFailure(SignetCredentialStatus::Failed, "Sig-Net credential reference is empty");
  SignetCredentialResult prepared = prepare();
  if (prepared.status != SignetCredentialStatus::Ok)
    return readFailure(prepared.status, std::move(prepared.message));

  const fs::path path = credentialPath(reference);
  switch (presenceOf(path)) {
    case Presence::Absent:
      return readFailure(SignetCredentialStatus::NotFound, {});
    case Presence::Unknown:
      return readFailure(SignetCredentialStatus::Failed,
                         "Sig-Net credential could not be inspected");
    case Presence::Present:
      break;
  }
  std::optional<std::vector<uint8_t>> envelope = readSmallFile(path);
  if (!envelope)
    return readFailure(SignetCredentialStatus::Failed, "Sig-Net credential could not be read");

  std::array<uint8_t, 32> key;
  SignetCredentialResult keyRead = readMasterKey(key);
  if (keyRead.status != SignetCredentialStatus::Ok) {
    signet::wipeBytes(key);
    return readFailure(keyRead.status, std::move(keyRead.message));
  }
  SignetCredentialReadResult opened =
      openCredentialEnvelope(*envelope, signet::asBytes(reference), key);
  signet::wipeBytes(key);
  return opened;
}

SignetCredentialResult EncryptedFileSignetCredentialStore::erase(std::string_view reference) {
  if (!validReference(reference)) return failed("Sig-Net credential reference is empty");
  std::error_code error;
  const bool removed = fs::remove(credentialPath(reference), error);
  if (error) return failed("Sig-Net credential could not be erased");
  if (!removed) return result(SignetCredentialStatus::NotFound);
  syncFolder(folder_);
  return kOk;
}

std::optional<std::string> generateCredentialReference() {
  std::array<uint8_t, 16> random;
  if (RAND_bytes(random.data(), int(random.size())) != 1) return std::nullopt;
  return std::string(kCredentialReferencePrefix) + lowerHex(random);
}

}  // namespace mx::signet_credentials
