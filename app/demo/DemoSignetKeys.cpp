#include "DemoSignetKeys.h"

#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "SignetCredentialStore.h"
#include "SignetHexText.h"

namespace mx::demo {

namespace {

using mx::signet_credentials::EncryptedFileSignetCredentialStore;
using mx::signet_credentials::SignetCredentialStatus;

constexpr size_t kK0Size = 32;
// The demo manager's TUID: the demo's manufacturer code, then a device number of its own.
constexpr const char* kDemoManagerTuid = "7FF0000000FE";

}  // namespace

std::string demoSignetK0Hex(const std::filesystem::path& writableRoot) {
  EncryptedFileSignetCredentialStore store(
      mx::signet_credentials::signetCredentialFolder(writableRoot));
  auto stored = store.read(kDemoSignetCredentialReference);
  if (stored.status == SignetCredentialStatus::Ok && stored.plaintext.size() == kK0Size)
    return signet::hexText(stored.plaintext, false);
  if (stored.status != SignetCredentialStatus::NotFound)
    throw std::runtime_error("Demo Sig-Net key cannot be read: " + stored.message);
  std::array<uint8_t, kK0Size> k0{};
  if (RAND_bytes(k0.data(), int(k0.size())) != 1)
    throw std::runtime_error("Demo Sig-Net key cannot be made");
  const auto written = store.write(kDemoSignetCredentialReference, k0);
  std::string hex = signet::hexText(k0, false);
  k0.fill(0);
  if (written.status != SignetCredentialStatus::Ok)
    throw std::runtime_error("Demo Sig-Net key cannot be stored: " + written.message);
  return hex;
}

nlohmann::json demoSignetSettings() {
  return {{"mode", "active"},
          {"securityMode", "secure"},
          {"scope", "local"},
          {"managerTuidHex", kDemoManagerTuid},
          {"keySets",
           {{{"id", kDemoSignetKeySetId},
             {"name", "Demo venue"},
             {"credentialReference", kDemoSignetCredentialReference}}}}};
}

}  // namespace mx::demo
