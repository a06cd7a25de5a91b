#pragma once

// The responder's Sig-Net operational keys at rest: one 164-byte key file ("TMSIG001", a
// 12-byte nonce, the 128-byte key block under AES-256-GCM, the tag) sealed with a random
// 32-byte master key that lies beside it in the credential folder.
//
// The master key is stored in clear: what protects the keys is the folder's owner-only
// permission (0700, given when the folder is made; the files are 0600 from creation). A folder
// or master key that others can read is reported by `inspect` as a warning.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ResponderCredentialStore {
  static constexpr size_t kKeyBlockSize = 128;  // manager global, manager local, sender, citizen
  static constexpr size_t kFileSize = 164;
  static constexpr size_t kNonceOffset = 8;
  static constexpr size_t kCipherOffset = 20;
  static constexpr size_t kTagOffset = 148;

  using KeyBlock = std::span<uint8_t, kKeyBlockSize>;
  using KeyBlockView = std::span<const uint8_t, kKeyBlockSize>;

  struct Paths {
    std::filesystem::path folder;
    std::filesystem::path masterKey;
    std::filesystem::path keyFile;
  };

  // Result codes of inspect, install and erase.
  static constexpr int kOk = 0;
  static constexpr int kAbsent = 1;
  static constexpr int kFailed = 2;

  static Paths pathsFor(const std::filesystem::path& folder);

  // 0 with `keys` filled, 1 when there is no key file, 2 with `error`; `keys` stays zero
  // unless 0.
  static int inspect(const Paths& paths, KeyBlock keys, std::string& error);
  // 0 or 2 with `error`. Without `replaceExisting` an installed key file is never replaced.
  static int install(const Paths& paths, KeyBlockView keys, bool replaceExisting,
                     std::string& error);
  // 0 when a key file was removed, 1 when there was none, 2 with `error`. The master key goes
  // too, and the folder when it is then empty.
  static int erase(const Paths& paths, std::string& error);

  static bool read(std::span<const uint8_t> image, std::span<const uint8_t, 32> masterKey,
                   KeyBlock keys);
  static std::optional<std::array<uint8_t, kFileSize>> write(
      KeyBlockView keys, std::span<const uint8_t, 32> masterKey);
  static bool readMasterKey(const std::filesystem::path& path, std::span<uint8_t, 32> out);
  static bool readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                            size_t limit);
  // Empty when no random bytes could be drawn.
  static std::filesystem::path stagingPath(const Paths& paths);
  // Created new with mode 0600, written and flushed; a file this call created is removed
  // again when the write fails.
  static bool writeNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
  static void clearKeys(KeyBlock keys);
};
