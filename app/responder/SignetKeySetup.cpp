/*
 * Decides at start-up which Sig-Net keys a responder uses and moves plain-text keys into the
 * sealed credential store. setUpSignetStartKeys asks the store first and turns to the
 * configuration only when the store holds nothing. Keys taken from there are decoded or derived
 * into one block of four 32-byte slots, sealed, and only then stripped from the configuration
 * file. The key texts in memory are wiped at the end.
 */
#include "SignetKeySetup.h"

#include <span>
#include <string>

#include "KeyDerivation.h"
#include "SecretKey.h"
#include "SignetNodeFiles.h"

namespace {

// The bytes are overwritten before clear, because clear only sets the length to zero and would
// leave the key in the buffer.
void wipeText(std::string& text) {
  signet::wipeBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.clear();
}

void wipeKeyTexts(ResponderConfig::Signet& signet) {
  for (std::string* text : {&signet.k0Hex, &signet.managerGlobalKeyHex, &signet.managerLocalKeyHex,
                            &signet.senderKeyHex, &signet.citizenKeyHex})
    wipeText(*text);
}

// An incomplete set counts as no set: with three of the four texts present, the caller falls back
// to K0.
bool hasAllRoleKeys(const ResponderConfig::Signet& signet) {
  return !signet.managerGlobalKeyHex.empty() && !signet.managerLocalKeyHex.empty() &&
         !signet.senderKeyHex.empty() && !signet.citizenKeyHex.empty();
}

// The index must be 0 to 3; index 2, the sender key, covers bytes 64 to 95.
std::span<uint8_t, 32> slot(std::array<uint8_t, 128>& keys, size_t index) {
  return std::span<uint8_t, 128>(keys).subspan(index * 32).first<32>();
}

// Empty text is "not there" for the caller; here it fails to decode like any bad text.
bool decodeKey(const std::string& hex, std::span<uint8_t, 32> out) {
  std::optional<signet::SecretKey> key = signet::SecretKey::fromHex(hex);
  if (!key) return false;
  std::copy(key->bytes().begin(), key->bytes().end(), out.begin());
  return true;
}

// A full set of role keys takes precedence, and K0 is then not looked at. After a failure the
// block may hold the slots filled so far, so the caller has to clear it.
bool keysFromConfiguration(const ResponderConfig::Signet& signet, const signet::Tuid& tuid,
                           std::array<uint8_t, 128>& keys, std::ostream& errors) {
  if (hasAllRoleKeys(signet)) {
    const std::string* texts[] = {&signet.managerGlobalKeyHex, &signet.managerLocalKeyHex,
                                  &signet.senderKeyHex, &signet.citizenKeyHex};
    for (size_t i = 0; i < 4; ++i) {
      if (!decodeKey(*texts[i], slot(keys, i))) {
        errors << "Invalid derived SigNet key material\n";
        return false;
      }
    }
    return true;
  }
  std::optional<signet::SecretKey> k0 = signet::SecretKey::fromHex(signet.k0Hex);
  if (!k0) {
    errors << "Invalid device.signet.k0_hex\n";
    return false;
  }
  using signet::KeyRole;
  // The chain stops at the first derivation that fails. The slot numbers must match the order of
  // the role key texts above; only the manager local key also takes the node's own id.
  const bool derived =
      signet::deriveRoleKey(k0->bytes(), KeyRole::ManagerGlobal, slot(keys, 0)) &&
      signet::deriveRoleKey(k0->bytes(), KeyRole::ManagerLocal, slot(keys, 1), &tuid) &&
      signet::deriveRoleKey(k0->bytes(), KeyRole::Sender, slot(keys, 2)) &&
      signet::deriveRoleKey(k0->bytes(), KeyRole::Citizen, slot(keys, 3));
  // Wiped before the result is tested, so K0 is gone on the failure path too.
  k0->wipe();
  if (!derived) {
    errors << "Failed to derive SigNet role keys from device.signet.k0_hex\n";
    return false;
  }
  return true;
}

}  // namespace

SignetStartKeys::~SignetStartKeys() { signet::wipeBytes(keys); }

bool setUpSignetStartKeys(ResponderConfig& config, const signet::Tuid& tuid, SignetStartKeys& out,
                          std::ostream& errors) {
  // Cleared first, so that a reused block cannot carry earlier keys into open mode or a start
  // without keys.
  ResponderCredentialStore::clearKeys(out.keys);
  ResponderConfig::Signet& signet = config.signet;
  // Open mode returns before the store is opened, and neither the configuration file nor its key
  // texts are touched.
  if (signet.openSecurity) {
    out.mode = SignetStartMode::Open;
    return true;
  }
  const auto paths = ResponderCredentialStore::pathsFor(signet.credentialStorePath);
  std::string error;
  switch (ResponderCredentialStore::inspect(paths, out.keys, error)) {
    case ResponderCredentialStore::kOk: {
      // The sealed keys win; plain-text ones left over from before are only removed.
      const bool plainText = !signet.k0Hex.empty() || hasAllRoleKeys(signet);
      // The start fails if the plain-text keys cannot be stripped, even though the sealed ones
      // loaded well.
      if (plainText && !removePlaintextSignetKeysFromFile(config.configPath)) {
        ResponderCredentialStore::clearKeys(out.keys);
        errors << "Failed to remove legacy plaintext Sig-Net keys after loading the encrypted "
                  "credential\n";
        return false;
      }
      out.mode = SignetStartMode::SecureWithKeys;
      break;
    }
    case ResponderCredentialStore::kAbsent: {
      if (signet.k0Hex.empty() && !hasAllRoleKeys(signet)) {
        out.mode = SignetStartMode::SecureWithoutKeys;
        break;
      }
      if (!keysFromConfiguration(signet, tuid, out.keys, errors)) {
        ResponderCredentialStore::clearKeys(out.keys);
        return false;
      }
      // Sealing comes before stripping. If it fails, the configuration file still has the keys and
      // the next start can try again; if the stripping fails afterwards, the next start finds the
      // sealed keys and only repeats the removal.
      if (ResponderCredentialStore::install(paths, out.keys, false, error) !=
          ResponderCredentialStore::kOk) {
        ResponderCredentialStore::clearKeys(out.keys);
        errors << error << "\n";
        return false;
      }
      if (!removePlaintextSignetKeysFromFile(config.configPath)) {
        ResponderCredentialStore::clearKeys(out.keys);
        errors << "Failed to remove legacy plaintext Sig-Net keys after encrypted migration\n";
        return false;
      }
      out.mode = SignetStartMode::SecureWithKeys;
      break;
    }
    default:
      errors << error << "\n";
      return false;
  }
  wipeKeyTexts(signet);
  return true;
}
