#pragma once

// The readers of the Sig-Net settings object `server.protocols.signet`: the normalised record
// the engine runs on, whether Sig-Net can run as configured, and the secret-free discovery
// view. None of them changes the document.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SecretKey.h"
#include "Tuid.h"

namespace mx::signet_credentials {
class ISignetCredentialStore;
}

namespace signet {

// One usable key set; the keys wipe themselves.
struct KeySet {
  std::string name;   // the normalised id
  std::string label;  // the display name
  SecretKey k0;
  SecretKey managerGlobalKey;
  SecretKey citizenKey;
};

}  // namespace signet

// Moved, never shared, into the engine: dropping it drops the keys.
struct SignetSettings {
  signet::Tuid managerTuid{};
  uint32_t managerSessionId = 1;
  uint16_t manufacturerCode = 0;
  uint16_t productVariantId = 1;
  std::string scope;
  std::vector<std::string> scopes;
  signet::SecretKey activeK0;
  signet::SecretKey activeManagerGlobalKey;
  signet::SecretKey activeCitizenKey;
  std::vector<signet::KeySet> keySets;
  bool signedDebugWarningsEnabled = false;
  bool openSecurity = false;
};

// Protocol numbers of `server.protocols` members.
enum class SettingsProtocol : int { Rdm = 1, ArtNet = 2, Llrp = 4, Tolvex = 7, Signet = 8 };

// The object `server.protocols.<name>` of a settings document, or null when the document,
// `server`, `protocols` or the member is missing or not an object, or the number unknown.
const nlohmann::json* protocolSettings(const nlohmann::json& document, int protocol);
nlohmann::json* protocolSettings(nlohmann::json& document, int protocol);

inline constexpr std::string_view kDefaultKeySetId = "default";
inline constexpr std::string_view kDefaultKeySetName = "Default";
inline constexpr std::string_view kDefaultSignetScope = "local";

// Strict getters over the `signet` object (null reads as absent): a value of another JSON
// type yields the default. Numbers must be non-negative integers and read as their low 32 bits.
bool signetSettingBool(const nlohmann::json* signet, std::string_view key, bool fallback);
std::string signetSettingString(const nlohmann::json* signet, std::string_view key,
                                std::string_view fallback);
uint32_t signetSettingNumber(const nlohmann::json* signet, std::string_view key, uint32_t fallback);

// ASCII letters (lower-cased), digits, "_" and "-" kept; "default" when nothing is left.
std::string normalizeKeySetId(std::string_view id);
// The scope itself when it is 1 to 32 URI-unreserved characters, else empty.
std::string normalizeSignetScope(std::string_view scope);
// `scopes` then `scope`, valid and distinct, in order; ["local"] when none is.
std::vector<std::string> collectSignetScopes(const nlohmann::json& signet);
// A `k0Hex` of exactly 64 hex digits or a non-empty `credentialReference`.
bool keySetHasK0(const nlohmann::json& keySet);
// `name` when it is a non-empty string, else "Default".
std::string keySetDisplayName(const nlohmann::json& keySet);
std::optional<signet::Tuid> parseTuidHex(std::string_view text);
std::optional<signet::SecretKey> parseK0Hex(std::string_view text);

// Nothing without a 12-digit `managerTuidHex`. Key sets whose K0 cannot be had are left out
// silently; a non-text `id`, `name`, `k0Hex` or `credentialReference` of a key set throws the
// JSON type error. `store` may be null: then only `k0Hex` key sets are usable.
std::optional<SignetSettings> parseSignetSettings(
    const nlohmann::json& document, mx::signet_credentials::ISignetCredentialStore* store);
// True when the settings parse with at least one key set.
bool validateSignetSettings(const nlohmann::json& document,
                            mx::signet_credentials::ISignetCredentialStore* store);
// Presence flags and times only: no key material and no credential reference.
nlohmann::json signetDiscoveryJson(const nlohmann::json& document,
                                   mx::signet_credentials::ISignetCredentialStore* store);
