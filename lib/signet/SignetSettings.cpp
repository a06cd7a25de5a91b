/*
 * Finds the `signet` object in a JSON settings document and turns it either into a record with
 * ready keys (parseSignetSettings) or into a view of flags and times (signetDiscoveryJson). Both
 * reach the object through protocolSettings and read its top-level values with getters that swap a
 * missing or wrongly typed value for a default. The key-set texts they copy out go through
 * strictText instead, so a wrong type there ends the read with an exception. K0 comes from `k0Hex`
 * when that parses and otherwise from the credential store.
 */
#include "SignetSettings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "KeyDerivation.h"
#include "SignetCredentialStore.h"
#include "Topic.h"

using mx::signet_credentials::ISignetCredentialStore;
using mx::signet_credentials::SignetCredentialReadResult;
using mx::signet_credentials::SignetCredentialStatus;
using nlohmann::json;

namespace {

const char* protocolMemberName(int protocol) {
  // The enum has a fixed underlying type, so casting any int is defined; a number such as 3
  // matches no case and ends at the null return.
  switch (SettingsProtocol(protocol)) {
    case SettingsProtocol::Rdm:
      return "rdm";
    case SettingsProtocol::ArtNet:
      return "artnet";
    case SettingsProtocol::Llrp:
      return "llrp";
    case SettingsProtocol::Tolvex:
      return "tolvex";
    case SettingsProtocol::Signet:
      return "signet";
  }
  return nullptr;
}

// Null in gives null out, so calls can be nested without checks between them. Json may be const or
// not, which lets one body serve both protocolSettings overloads.
template <typename Json>
Json* objectMember(Json* object, const char* name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(name);
  if (found == object->end() || !found->is_object()) return nullptr;
  return &*found;
}

template <typename Json>
Json* protocolSettingsOf(Json& document, int protocol) {
  // Protocol 8 gives "signet" and so document["server"]["protocols"]["signet"]. The pointer handed
  // back points into the document and lives only as long as that element does.
  const char* name = protocolMemberName(protocol);
  if (name == nullptr) return nullptr;
  return objectMember(objectMember(objectMember(&document, "server"), "protocols"), name);
}

// Unlike objectMember this hands back a value of any JSON type, including JSON null, so callers
// check the type themselves.
const json* member(const json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// Key-set members are read strictly: present with another type throws the JSON type error.
std::optional<std::string> strictText(const json& keySet, std::string_view key) {
  const json* value = member(&keySet, key);
  if (value == nullptr) return std::nullopt;
  return value->get<std::string>();
}

// K0 of a key set from `k0Hex`, else from the store through `credentialReference`.
std::optional<signet::SecretKey> keySetK0(const json& keySet, ISignetCredentialStore* store) {
  if (std::optional<std::string> hex = strictText(keySet, "k0Hex")) {
    std::optional<signet::SecretKey> k0 = parseK0Hex(*hex);
    // The local copy of the digits is wiped before the result is looked at, so bad text is wiped
    // too. Text that does not parse is not final: the credential reference is tried next.
    signet::wipeBytes(std::span(reinterpret_cast<uint8_t*>(hex->data()), hex->size()));
    if (k0) return k0;
  }
  if (store == nullptr) return std::nullopt;
  const std::string reference = strictText(keySet, "credentialReference").value_or("");
  if (reference.empty()) return std::nullopt;
  SignetCredentialReadResult read = store->read(reference);
  std::optional<signet::SecretKey> k0;
  // The view is built from a bare pointer, so the length must be checked first.
  if (read.status == SignetCredentialStatus::Ok &&
      read.plaintext.size() == signet::SecretKey::kSize)
    k0.emplace(signet::Bytes32View(read.plaintext.data(), signet::SecretKey::kSize));
  // Must come after k0 is built from the buffer, and runs for failed or wrongly sized reads too.
  read.wipe();
  return k0;
}

// Whether the store holds a usable K0 for the key set; the bytes are dropped at once.
bool storeHoldsK0(const json& keySet, ISignetCredentialStore* store) {
  if (store == nullptr) return false;
  const std::string reference = strictText(keySet, "credentialReference").value_or("");
  if (reference.empty()) return false;
  // The same tests as the store half of keySetK0; if they drift apart, the discovery flag no
  // longer agrees with what parseSignetSettings can load.
  SignetCredentialReadResult read = store->read(reference);
  const bool usable = read.status == SignetCredentialStatus::Ok &&
                      read.plaintext.size() == signet::SecretKey::kSize;
  read.wipe();
  return usable;
}

}  // namespace

const json* protocolSettings(const json& document, int protocol) {
  return protocolSettingsOf(document, protocol);
}

json* protocolSettings(json& document, int protocol) {
  return protocolSettingsOf(document, protocol);
}

bool signetSettingBool(const json* signet, std::string_view key, bool fallback) {
  const json* value = member(signet, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string signetSettingString(const json* signet, std::string_view key,
                                std::string_view fallback) {
  const json* value = member(signet, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

uint32_t signetSettingNumber(const json* signet, std::string_view key, uint32_t fallback) {
  const json* value = member(signet, key);
  if (value == nullptr) return fallback;
  if (value->is_number_unsigned()) return uint32_t(value->get<uint64_t>());
  // nlohmann::json keeps a number parsed from text without a minus sign as unsigned, but one
  // assigned from a C++ int as signed, so both kinds are accepted. Negative and fractional numbers
  // get the fallback.
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return uint32_t(value->get<int64_t>());
  return fallback;
}

std::string normalizeKeySetId(std::string_view id) {
  // "Main Stage #2" becomes "mainstage2". Different spellings can therefore meet in one id: "Key
  // A" and "keya" are the same key set.
  std::string normalized;
  for (char c : id) {
    if (c >= 'A' && c <= 'Z')
      normalized.push_back(char(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      normalized.push_back(c);
  }
  return normalized.empty() ? std::string(kDefaultKeySetId) : normalized;
}

std::string normalizeSignetScope(std::string_view scope) {
  return signet::isValidScope(scope) ? std::string(scope) : std::string();
}

std::vector<std::string> collectSignetScopes(const json& signet) {
  std::vector<std::string> scopes;
  auto add = [&scopes](const json& value) {
    if (!value.is_string()) return;
    std::string scope = normalizeSignetScope(value.get_ref<const std::string&>());
    // Duplicates keep their first place, since callers take the front entry as the scope in use.
    // With scopes ["a","b","a"] and scope "b" the result is ["a","b"], so `scope` does not move to
    // the front.
    if (!scope.empty() && std::find(scopes.begin(), scopes.end(), scope) == scopes.end())
      scopes.push_back(std::move(scope));
  };
  if (const json* list = member(&signet, "scopes"); list != nullptr && list->is_array())
    for (const json& element : *list) add(element);
  if (const json* scope = member(&signet, "scope")) add(*scope);
  if (scopes.empty()) scopes.emplace_back(kDefaultSignetScope);
  return scopes;
}

// Judges by the document alone: a reference counts even if the store cannot resolve it. Wrong
// types count as absent here instead of throwing.
bool keySetHasK0(const json& keySet) {
  const json* hex = member(&keySet, "k0Hex");
  if (hex != nullptr && hex->is_string() && parseK0Hex(hex->get_ref<const std::string&>()))
    return true;
  const json* reference = member(&keySet, "credentialReference");
  return reference != nullptr && reference->is_string() &&
         !reference->get_ref<const std::string&>().empty();
}

std::string keySetDisplayName(const json& keySet) {
  const json* name = member(&keySet, "name");
  if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty())
    return name->get<std::string>();
  return std::string(kDefaultKeySetName);
}

std::optional<signet::Tuid> parseTuidHex(std::string_view text) {
  signet::Tuid tuid;
  if (!signet::parseTuid(text, tuid)) return std::nullopt;
  return tuid;
}

std::optional<signet::SecretKey> parseK0Hex(std::string_view text) {
  return signet::SecretKey::fromHex(text);
}

std::optional<SignetSettings> parseSignetSettings(const json& document,
                                                  ISignetCredentialStore* store) {
  const json* signet = protocolSettings(document, int(SettingsProtocol::Signet));
  std::optional<signet::Tuid> tuid =
      parseTuidHex(signetSettingString(signet, "managerTuidHex", ""));
  if (!tuid) return std::nullopt;

  SignetSettings settings;
  settings.managerTuid = *tuid;
  settings.scope = signetSettingString(signet, "scope", kDefaultSignetScope);
  settings.managerSessionId = signetSettingNumber(signet, "managerSessionId", 1);
  settings.manufacturerCode = uint16_t(signetSettingNumber(signet, "manufacturerCode", 0));
  settings.signedDebugWarningsEnabled =
      signetSettingBool(signet, "signedDebugWarningsEnabled", false);
  // Only the exact text "open" sets this; "Open", another word or a non-text value all leave it
  // false.
  settings.openSecurity = signetSettingString(signet, "securityMode", "secure") == "open";
  settings.productVariantId = 1;
  if (signet != nullptr) settings.scopes = collectSignetScopes(*signet);

  const json* keySets = member(signet, "keySets");
  if (keySets != nullptr && keySets->is_array()) {
    for (const json& element : *keySets) {
      if (!element.is_object()) continue;
      signet::KeySet keySet;
      keySet.name = normalizeKeySetId(strictText(element, "id").value_or(""));
      std::optional<std::string> label = strictText(element, "name");
      // A `name` that is present is used as it stands, even when empty. Without one, id "default"
      // is shown as "Default" and id "stage" as "stage".
      keySet.label =
          label ? *label
                : (keySet.name == kDefaultKeySetId ? std::string(kDefaultKeySetName) : keySet.name);
      std::optional<signet::SecretKey> k0 = keySetK0(element, store);
      if (!k0) continue;
      keySet.k0 = std::move(*k0);
      // Both role keys are derived from the k0 just moved in. If either derivation fails the whole
      // key set is left out, so each listed set holds all three keys.
      if (!signet::deriveSignetRoleKey(keySet.k0.bytes(), uint8_t(signet::KeyRole::ManagerGlobal),
                                       keySet.managerGlobalKey.mutableBytes(), nullptr) ||
          !signet::deriveSignetRoleKey(keySet.k0.bytes(), uint8_t(signet::KeyRole::Citizen),
                                       keySet.citizenKey.mutableBytes(), nullptr))
        continue;
      settings.keySets.push_back(std::move(keySet));
    }
  }
  if (settings.scopes.empty()) settings.scopes.push_back(settings.scope);
  // Replaces the raw `scope` read above: scopes ["a"] with scope "b" collects to ["a","b"], and
  // "a" becomes the scope in use.
  settings.scope = settings.scopes.front();
  // The first key set that could be loaded becomes the active one, which need not be the first in
  // the document. copy() leaves the list with its own keys; without key sets the active keys stay
  // as constructed.
  if (!settings.keySets.empty()) {
    settings.activeK0 = settings.keySets.front().k0.copy();
    settings.activeManagerGlobalKey = settings.keySets.front().managerGlobalKey.copy();
    settings.activeCitizenKey = settings.keySets.front().citizenKey.copy();
  }
  return settings;
}

bool validateSignetSettings(const json& document, ISignetCredentialStore* store) {
  std::optional<SignetSettings> settings = parseSignetSettings(document, store);
  return settings && !settings->keySets.empty();
}

json signetDiscoveryJson(const json& document, ISignetCredentialStore* store) {
  const json* signet = protocolSettings(document, int(SettingsProtocol::Signet));
  std::vector<std::string> scopes = {signetSettingString(signet, "scope", kDefaultSignetScope)};
  json entries = json::array();
  if (signet != nullptr) {
    scopes = collectSignetScopes(*signet);
    const json* keySets = member(signet, "keySets");
    if (keySets != nullptr && keySets->is_array()) {
      for (const json& element : *keySets) {
        // Key sets that name no K0 source are not listed, while one whose reference the store
        // cannot resolve is listed with hasK0 false.
        if (!element.is_object() || !keySetHasK0(element)) continue;
        const std::optional<std::string> hex = strictText(element, "k0Hex");
        // The store is read only when the hex digits are missing or do not parse, the same order
        // of sources as in keySetK0.
        const bool hasK0 = (hex && parseK0Hex(*hex)) || storeHoldsK0(element, store);
        entries.push_back({
            {"id", normalizeKeySetId(strictText(element, "id").value_or(""))},
            {"name", strictText(element, "name").value_or(std::string(kDefaultKeySetName))},
            {"hasK0", hasK0},
            {"hasManagerGlobalKey", hasK0},
            {"hasCitizenKey", hasK0},
            {"k0SetAt", strictText(element, "k0SetAt").value_or("")},
            {"managerGlobalKeySetAt", strictText(element, "managerGlobalKeySetAt").value_or("")},
            {"citizenKeySetAt", strictText(element, "citizenKeySetAt").value_or("")},
        });
      }
    }
  }
  const bool anyEntry = !entries.empty();
  auto firstOr = [&](const char* key, json fallback) {
    return anyEntry ? entries.front()[key] : fallback;
  };
  json view = {
      {"scope", scopes.front()},
      {"scopes", scopes},
      {"managerTuidHex", signetSettingString(signet, "managerTuidHex", "")},
      {"manufacturerCode", uint16_t(signetSettingNumber(signet, "manufacturerCode", 0))},
      {"productVariantId", 1},
      {"hasK0", firstOr("hasK0", false)},
      {"hasManagerGlobalKey", anyEntry},
      {"hasCitizenKey", anyEntry},
      {"k0SetAt", firstOr("k0SetAt", "")},
      {"managerGlobalKeySetAt", firstOr("managerGlobalKeySetAt", "")},
      {"citizenKeySetAt", firstOr("citizenKeySetAt", "")},
      {"signedDebugWarningsEnabled",
       signetSettingBool(signet, "signedDebugWarningsEnabled", false)},
      {"securityMode",
       signetSettingString(signet, "securityMode", "secure") == "open" ? "open" : "secure"},
  };
  // Moved only now, because firstOr still reads the entries while the view is built.
  view["keySets"] = std::move(entries);
  return view;
}
