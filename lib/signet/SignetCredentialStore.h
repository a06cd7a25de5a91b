#pragma once

// The store of Sig-Net secrets behind text references: one AES-256-GCM envelope per secret in
// a folder of its own, sealed under one random master key kept in the same folder. Nothing is
// cached; every outcome is a status with a fixed message, never a secret.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mx::signet_credentials {

enum class SignetCredentialStatus : int {
  Ok = 0,
  NotFound = 1,
  AlreadyExists = 2,
  Unavailable = 3,
  Failed = 4
};

struct SignetCredentialResult {
  SignetCredentialStatus status = SignetCredentialStatus::Failed;
  std::string message;
};

// Carries secret bytes: wiped on destruction and on move assignment.
struct SignetCredentialReadResult {
  SignetCredentialStatus status = SignetCredentialStatus::Failed;
  std::string message;
  std::vector<uint8_t> plaintext;

  SignetCredentialReadResult() = default;
  ~SignetCredentialReadResult() { wipe(); }
  SignetCredentialReadResult(SignetCredentialReadResult&& other) noexcept;
  SignetCredentialReadResult& operator=(SignetCredentialReadResult&& other) noexcept;
  SignetCredentialReadResult(const SignetCredentialReadResult&) = delete;
  SignetCredentialReadResult& operator=(const SignetCredentialReadResult&) = delete;

  // Zeroes and frees the plaintext and clears the message; the status stays.
  void wipe();
};

class ISignetCredentialStore {
 public:
  virtual ~ISignetCredentialStore() = default;
  // Never overwrites: AlreadyExists when a credential is installed under the reference.
  virtual SignetCredentialResult write(std::string_view reference,
                                       std::span<const uint8_t> plaintext) = 0;
  virtual SignetCredentialReadResult read(std::string_view reference) = 0;
  // NotFound when no credential exists under the reference.
  virtual SignetCredentialResult replace(std::string_view reference,
                                         std::span<const uint8_t> plaintext) = 0;
  virtual SignetCredentialResult erase(std::string_view reference) = 0;
};

inline constexpr size_t kMaxCredentialReferenceLength = 512;
inline constexpr std::string_view kSignetCredentialFolderName = "signet-credentials";
inline constexpr std::string_view kMasterKeyFileName = "master.key";
inline constexpr std::string_view kCredentialExtension = ".credential";
inline constexpr std::string_view kStagedPrefix = ".staged-";

// The store's folder: "signet-credentials" in the data folder of the writable root. Uploads,
// crash reports and log bundles must leave everything under it out.
std::filesystem::path signetCredentialFolder(const std::filesystem::path& writableRoot);
// True for the credential folder itself and everything inside it.
bool isInSignetCredentialFolder(const std::filesystem::path& path);

class EncryptedFileSignetCredentialStore : public ISignetCredentialStore {
 public:
  // Called after the new master key was staged and flushed, before it is installed; a test
  // ends its process there to show that no partial key is ever left behind.
  using MasterKeyStagedHook = std::function<void()>;

  explicit EncryptedFileSignetCredentialStore(std::filesystem::path folder,
                                              MasterKeyStagedHook masterKeyStaged = {});

  SignetCredentialResult write(std::string_view reference,
                               std::span<const uint8_t> plaintext) override;
  SignetCredentialReadResult read(std::string_view reference) override;
  SignetCredentialResult replace(std::string_view reference,
                                 std::span<const uint8_t> plaintext) override;
  SignetCredentialResult erase(std::string_view reference) override;

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds the credential of `reference`: its SHA-256 in lower-case hex plus
  // ".credential".
  std::filesystem::path credentialPath(std::string_view reference) const;

 private:
  SignetCredentialResult prepare();
  SignetCredentialResult readMasterKey(std::span<uint8_t, 32> key);
  SignetCredentialResult install(std::string_view reference, std::span<const uint8_t> plaintext,
                                 bool replaceExisting);
  std::filesystem::path stagedPath() const;

  std::filesystem::path folder_;
  std::filesystem::path masterKeyPath_;
  MasterKeyStagedHook masterKeyStaged_;
};

// A new reference: "marlix.signet.k0.ref." and 32 lower-case hex digits of 16 random bytes;
// nothing when the random generator fails.
std::optional<std::string> generateCredentialReference();

inline constexpr std::string_view kCredentialReferencePrefix = "marlix.signet.k0.ref.";
static_assert(kCredentialReferencePrefix.size() == 21);

}  // namespace mx::signet_credentials
