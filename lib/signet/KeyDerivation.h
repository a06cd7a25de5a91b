#pragma once

// Sig-Net keys: K0 from a passphrase (PBKDF2-HMAC-SHA-256) and the four role keys from K0
// (the first HKDF-Expand block with the role's label as info).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SecretKey.h"
#include "SignetBytes.h"
#include "Tuid.h"

namespace signet {

enum class KeyRole : uint8_t { Sender = 0, Citizen = 1, ManagerGlobal = 2, ManagerLocal = 3 };

// The derivation labels every Sig-Net party uses; any other value and no secure message
// verifies against other equipment.
inline constexpr std::string_view kK0SaltLabel = "Sig-Net-K0-Salt-v1";
inline constexpr std::string_view kSenderLabel = "Sig-Net-Sender-v1";
inline constexpr std::string_view kCitizenLabel = "Sig-Net-Citizen-v1";
inline constexpr std::string_view kManagerLabel = "Sig-Net-Manager-v1";
// The manager-local label is the manager label, a hyphen and the TUID's 12 hex digits.
inline constexpr size_t kManagerLocalLabelLength = kManagerLabel.size() + 1 + 12;
static_assert(kK0SaltLabel.size() == 18);
static_assert(kSenderLabel.size() == 17);
static_assert(kCitizenLabel.size() == 18);
static_assert(kManagerLabel.size() == 18);
static_assert(kManagerLocalLabelLength == 31);

inline constexpr uint32_t kK0Iterations = 100000;

// Empty for ManagerLocal without a TUID and for a role outside 0 to 3.
std::string roleKeyLabel(KeyRole role, const Tuid* tuid);

// HMAC-SHA-256(key, label || 0x01): the first HKDF-Expand block for any label. The role keys
// are this with their label; false and nothing written for an empty label.
bool deriveKeyFromLabel(ByteView key, ByteView label, Bytes32Out out);

// False, with the output untouched, when the role has no label.
bool deriveRoleKey(Bytes32View k0, KeyRole role, Bytes32Out out, const Tuid* tuid = nullptr);
std::optional<SecretKey> deriveRoleKey(const SecretKey& k0, KeyRole role,
                                       const Tuid* tuid = nullptr);

// Runs the passphrase policy first: false, output untouched, when any rule is broken.
bool deriveK0FromPassphrase(ByteView passphrase, Bytes32Out out);
std::optional<SecretKey> deriveK0FromPassphrase(ByteView passphrase);

// The manager side's name; role 0 sender, 1 citizen, 2 manager global, 3 manager local.
inline bool deriveSignetRoleKey(Bytes32View k0, uint8_t role, Bytes32Out out,
                                const Tuid* managerTuid) {
  return deriveRoleKey(k0, KeyRole(role), out, managerTuid);
}

}  // namespace signet
