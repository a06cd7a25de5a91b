/*
 * Turns a passphrase into K0 and K0 into role keys. A role key passes through three steps: the
 * role selects a label, the label becomes the HMAC message, and K0 keys the HMAC. An empty label
 * is the one signal for an impossible role and stops the derivation before any output is written.
 * The SecretKey overloads wrap the span versions and turn false into nullopt.
 */
#include "KeyDerivation.h"

#include <array>
#include <vector>

#include "PassphrasePolicy.h"
#include "Sha256.h"
#include "Topic.h"

namespace signet {

std::string roleKeyLabel(KeyRole role, const Tuid* tuid) {
  switch (role) {
    case KeyRole::Sender:
      return std::string(kSenderLabel);
    case KeyRole::Citizen:
      return std::string(kCitizenLabel);
    case KeyRole::ManagerGlobal:
      return std::string(kManagerLabel);
    case KeyRole::ManagerLocal:
      if (tuid == nullptr) return {};
      return std::string(kManagerLabel) + "-" + tuidToHex(*tuid);
  }
  // Reached by a number cast to the enum from outside its values, as `deriveSignetRoleKey` can do.
  return {};
}

bool deriveKeyFromLabel(ByteView key, ByteView label, Bytes32Out out) {
  if (label.empty()) return false;
  std::vector<uint8_t> info(label.begin(), label.end());
  // The block counter of HKDF-Expand. One SHA-256 block already fills the 32-byte key, so no
  // second block follows; the 17-byte sender label gives an 18-byte message.
  info.push_back(0x01);
  return hmacSha256(key, info, out);
}

bool deriveRoleKey(Bytes32View k0, KeyRole role, Bytes32Out out, const Tuid* tuid) {
  const std::string label = roleKeyLabel(role, tuid);
  return deriveKeyFromLabel(k0, asBytes(label), out);
}

std::optional<SecretKey> deriveRoleKey(const SecretKey& k0, KeyRole role, const Tuid* tuid) {
  SecretKey key;
  if (!deriveRoleKey(k0.bytes(), role, key.mutableBytes(), tuid)) return std::nullopt;
  return key;
}

bool deriveK0FromPassphrase(ByteView passphrase, Bytes32Out out) {
  // An empty result means no rule is broken. Checking first also spares a refused passphrase the
  // 100000 iterations.
  if (!validatePassphrase(passphrase).empty()) return false;
  return pbkdf2HmacSha256(passphrase, asBytes(kK0SaltLabel), kK0Iterations, out);
}

std::optional<SecretKey> deriveK0FromPassphrase(ByteView passphrase) {
  SecretKey k0;
  if (!deriveK0FromPassphrase(passphrase, k0.mutableBytes())) return std::nullopt;
  return k0;
}

}  // namespace signet
