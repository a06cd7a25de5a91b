/*
 * Rewrites the `signet` object of a settings document in place until it has one normal form, then
 * moves its key material out. mergeSignetSettings checks or fills in the single values, carries
 * out one-shot members such as `deleteScope` and `k0Passphrase`, removes them and tidies the key
 * sets; advanceSignetManagerSessionId runs it before touching the counter. storeSignetSecrets
 * swaps each `k0Hex` that parses for a reference to the credential store and notes written and
 * retired references in the caller's transaction.
 */
#include "SignetSettingsMerge.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "EstaManufacturerId.h"
#include "KeyDerivation.h"
#include "PassphrasePolicy.h"
#include "SignetCredentialStore.h"
#include "SignetCredentialTransaction.h"
#include "SignetHexText.h"
#include "SignetSecretRedaction.h"
#include "SignetSettings.h"

using mx::signet_credentials::ISignetCredentialStore;
using mx::signet_credentials::SignetCredentialStatus;
using nlohmann::json;

namespace {

constexpr int kMaxReferenceAttempts = 8;

// Keys of the `signet` object that only carry a command or a key set's fields into a merge.
constexpr std::array<const char*, 10> kStagingKeys = {"id",
                                                      "name",
                                                      "k0Hex",
                                                      "k0Passphrase",
                                                      "credentialReference",
                                                      "managerGlobalKeyHex",
                                                      "citizenKeyHex",
                                                      "k0SetAt",
                                                      "managerGlobalKeySetAt",
                                                      "citizenKeySetAt"};

// Strings that held key material are overwritten before the JSON value lets them go.
void wipeText(json& value) {
  if (!value.is_string()) return;
  std::string& text = value.get_ref<std::string&>();
  signet::wipeBytes(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

void eraseWiped(json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return;
  wipeText(*found);
  object.erase(found);
}

bool isSecretStagingKey(std::string_view key) {
  // Each name here is also in kStagingKeys. A new secret member needs an entry in both, or the
  // merge erases it without overwriting its text first.
  return key == "k0Hex" || key == "k0Passphrase" || key == "managerGlobalKeyHex" ||
         key == "citizenKeyHex";
}

// An element without `id` is the "default" key set; a non-text `id` throws the type error.
std::string elementId(const json& element) {
  auto found = element.find("id");
  return normalizeKeySetId(found == element.end() ? std::string() : found->get<std::string>());
}

bool validManagerTuid(const json& signet) {
  std::optional<signet::Tuid> tuid =
      parseTuidHex(signetSettingString(&signet, "managerTuidHex", ""));
  if (!tuid) return false;
  const auto& t = *tuid;
  const uint16_t manufacturer = uint16_t(t[0] << 8 | t[1]);
  // Bytes 2 to 5 are the device part, high byte first: 80 00 00 01 gives 0x80000001, which is
  // accepted, while 0xFFFFFFF0 is not. The casts keep a high byte of 0x80 or more out of the sign
  // bit of an int.
  const uint32_t device = uint32_t(t[2]) << 24 | uint32_t(t[3]) << 16 | uint32_t(t[4]) << 8 | t[5];
  return manufacturer == ownEstaManufacturerId && device >= kManagerDeviceIdFirst &&
         device < kManagerDeviceIdReserved;
}

std::string newManagerTuidHex() {
  std::array<uint8_t, 4> device;
  uint32_t value;
  // Draws again while the value is reserved. With the top bit forced, only the 16 values from
  // 0xFFFFFFF0 up are refused out of 2^31, so a second round is rare.
  do {
    if (RAND_bytes(device.data(), int(device.size())) != 1)
      throw std::runtime_error("Sig-Net manager TUID could not be generated securely");
    // Puts the value at kManagerDeviceIdFirst or above (0x12 becomes 0x92), so validManagerTuid
    // accepts the result and later merges keep it.
    device[0] |= 0x80;
    value = uint32_t(device[0]) << 24 | uint32_t(device[1]) << 16 | uint32_t(device[2]) << 8 |
            device[3];
  } while (value >= kManagerDeviceIdReserved);
  const std::array<uint8_t, 6> tuid = {uint8_t(ownEstaManufacturerId >> 8),
                                       uint8_t(ownEstaManufacturerId & 0xFF),
                                       device[0],
                                       device[1],
                                       device[2],
                                       device[3]};
  return upperHex(tuid);
}

// A non-negative integer of at most 32 bits, or nothing.
std::optional<uint32_t> sessionIdValue(const json& signet) {
  auto found = signet.find("managerSessionId");
  if (found == signet.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    // Too large a number gives nothing instead of wrapping as signetSettingNumber does: 4294967301
    // is refused here but would read as 5 there.
    const uint64_t value = found->get<uint64_t>();
    if (value <= kLastManagerSessionId) return uint32_t(value);
  } else if (found->is_number_integer()) {
    const int64_t value = found->get<int64_t>();
    if (value >= 0 && value <= int64_t(kLastManagerSessionId)) return uint32_t(value);
  }
  return std::nullopt;
}

void mergeScopes(json& signet) {
  std::vector<std::string> scopes = collectSignetScopes(signet);
  if (auto found = signet.find("deleteScope"); found != signet.end()) {
    if (found->is_string()) {
      const std::string deleted = normalizeSignetScope(found->get_ref<const std::string&>());
      if (!deleted.empty()) std::erase(scopes, deleted);
    }
    signet.erase("deleteScope");
  }
  if (auto found = signet.find("scope"); found != signet.end() && found->is_string()) {
    const std::string scope = normalizeSignetScope(found->get_ref<const std::string&>());
    // collectSignetScopes passes over a malformed `scope` silently; here it is an error. A
    // non-text `scope` is simply replaced below.
    if (scope.empty()) throw std::runtime_error("Sig-Net scope must be 1-32 URI-safe characters");
    // The collected list already held `scope`, so this adds it only after `deleteScope` took it
    // out, and at the end: scopes ["a","b"], scope "a" and deleteScope "a" give ["b","a"], and "b"
    // becomes the scope in use.
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
  }
  if (scopes.empty()) scopes.emplace_back(kDefaultSignetScope);
  signet["scopes"] = scopes;
  signet["scope"] = scopes.front();
}

// A passphrase wins over hex digits; only one of the two is used.
void mergeK0Input(json& signet) {
  const bool fromPassphrase = signet.contains("k0Passphrase");
  const char* key = fromPassphrase ? "k0Passphrase" : "k0Hex";
  auto found = signet.find(key);
  if (found == signet.end()) return;
  if (!found->is_string()) {
    signet.erase(found);
    throw std::runtime_error(fromPassphrase ? "Sig-Net K0 passphrase must be text"
                                            : "Sig-Net K0 must be 64 hex characters");
  }
  // The patch takes its id, name and time from the staging members, so this must run before
  // mergeSignetSettings erases them.
  json patch = buildKeySetPatch(signet);
  if (fromPassphrase)
    applyK0Passphrase(patch, found->get_ref<const std::string&>());
  else
    applyK0Hex(patch, found->get_ref<const std::string&>());
  upsertKeySet(signet, patch);
  wipeText(patch["k0Hex"]);
  eraseWiped(signet, key);
}

}  // namespace

json& ensureSignetObject(json& document) {
  json* level = &document;
  for (const char* name : {"server", "protocols", "signet"}) {
    if (!level->is_object()) *level = json::object();
    json& next = (*level)[name];
    if (!next.is_object()) next = json::object();
    level = &next;
  }
  return *level;
}

std::string upperHex(std::span<const uint8_t> bytes) { return signet::hexText(bytes, true); }

json buildKeySetPatch(const json& signet) {
  json patch = json::object();
  patch["id"] = elementId(signet);
  patch["name"] = keySetDisplayName(signet);
  for (const char* key : {"k0Hex", "k0SetAt"})
    if (auto found = signet.find(key); found != signet.end()) patch[key] = *found;
  return patch;
}

void applyK0Hex(json& patch, std::string_view text) {
  // Parsed before the patch is touched, so bad text leaves it unchanged. Lower-case digits come
  // out upper-case.
  std::optional<signet::SecretKey> k0 = parseK0Hex(text);
  if (!k0) throw std::runtime_error("Sig-Net K0 must be 64 hex characters");
  wipeText(patch["k0Hex"]);
  patch["k0Hex"] = upperHex(k0->bytes());
}

void applyK0Passphrase(json& patch, std::string_view passphrase) {
  const std::vector<std::string> broken =
      signet::checkSignetPassphrase(signet::asBytes(passphrase));
  if (!broken.empty()) throw std::runtime_error("Sig-Net K0 passphrase invalid: " + broken.front());
  signet::SecretKey k0;
  if (!signet::deriveK0FromPassphrase(signet::asBytes(passphrase), k0.mutableBytes()))
    throw std::runtime_error("Sig-Net K0 passphrase could not be derived");
  wipeText(patch["k0Hex"]);
  patch["k0Hex"] = upperHex(k0.bytes());
}

void upsertKeySet(json& signet, const json& patch) {
  // A patch without a K0 source changes nothing, not even the name of an existing key set.
  if (!keySetHasK0(patch)) return;
  json update = patch;
  update["id"] = elementId(update);
  const std::string id = update["id"].get<std::string>();
  auto name = update.find("name");
  if (name == update.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    update["name"] = id == kDefaultKeySetId ? std::string(kDefaultKeySetName) : id;
  json& keySets = signet["keySets"];
  if (!keySets.is_array()) keySets = json::array();
  for (json& element : keySets) {
    if (element.is_object() && elementId(element) == id) {
      if (auto old = element.find("k0Hex"); old != element.end()) wipeText(*old);
      // A merge patch replaces the members it names and keeps the rest. An old
      // `credentialReference` that the patch does not name therefore stays beside the new `k0Hex`
      // until storeSignetSecrets puts a new one over it.
      element.merge_patch(update);
      // merge_patch copied the digits, so this copy needs its own wipe; the append below moves
      // them instead.
      wipeText(update["k0Hex"]);
      return;
    }
  }
  keySets.push_back(std::move(update));
}

void deleteKeySet(json& signet, std::string_view id) {
  auto keySets = signet.find("keySets");
  if (keySets == signet.end() || !keySets->is_array()) return;
  const std::string deleted = normalizeKeySetId(id);
  json kept = json::array();
  for (json& element : *keySets) {
    // Removes each match, not just the first. A non-text `id` throws here after earlier elements
    // have already been moved out, one reason the document must be dropped after an exception.
    if (element.is_object() && elementId(element) == deleted) {
      // Only text in the document is wiped; a stored credential is not touched here.
      // storeSignetSecrets can later list its reference as retired because the document no longer
      // names it.
      eraseWiped(element, "k0Hex");
      continue;
    }
    kept.push_back(std::move(element));
  }
  *keySets = std::move(kept);
}

void normalizeKeySets(json& signet) {
  auto keySets = signet.find("keySets");
  if (keySets == signet.end()) return;
  if (!keySets->is_array()) {
    *keySets = json::array();
    return;
  }
  json kept = json::array();
  for (json& element : *keySets) {
    if (!element.is_object() || !keySetHasK0(element)) {
      // Text that failed to parse may still be most of a key, so it is overwritten too.
      if (element.is_object()) eraseWiped(element, "k0Hex");
      continue;
    }
    const std::string id = elementId(element);
    // Two elements that normalise to one id both stay; nothing is joined here.
    element["id"] = id;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      element["name"] = id == kDefaultKeySetId ? std::string(kDefaultKeySetName) : id;
    if (auto hex = element.find("k0Hex"); hex != element.end()) {
      std::optional<signet::SecretKey> k0 = parseK0Hex(hex->get<std::string>());
      wipeText(*hex);
      if (k0)
        *hex = upperHex(k0->bytes());
      else
        element.erase("k0Hex");
    }
    kept.push_back(std::move(element));
  }
  *keySets = std::move(kept);
}

bool mergeSignetSettings(json& document) {
  // The copy holds the patch's secrets too; it is wiped on every way out.
  struct WipedCopy {
    json value;
    ~WipedCopy() { wipeSignetSecrets(value); }
  } before{document};
  json& signet = ensureSignetObject(document);

  // A TUID of this manufacturer in the manager range is kept and only its letter case can change.
  // Anything else is replaced by a random one.
  if (validManagerTuid(signet))
    signet["managerTuidHex"] = upperHex(*parseTuidHex(signet["managerTuidHex"].get<std::string>()));
  else
    signet["managerTuidHex"] = newManagerTuidHex();
  signet["manufacturerCode"] = ownEstaManufacturerId;
  signet["productVariantId"] = 1;

  // After this the mode is exactly one of the two words; advanceSignetManagerSessionId compares it
  // without further checks.
  if (auto mode = signet.find("securityMode"); mode == signet.end()) {
    signet["securityMode"] = "secure";
  } else if (!mode->is_string() || (*mode != "secure" && *mode != "open")) {
    throw std::runtime_error("Sig-Net security mode must be secure or open");
  }
  signet["managerSessionId"] = sessionIdValue(signet).value_or(0);

  mergeScopes(signet);

  // Deletion comes before the new K0: a patch that deletes "stage" and also brings a K0 for
  // "stage" ends with a new key set holding none of the old members.
  if (auto found = signet.find("deleteKeySetId"); found != signet.end()) {
    if (found->is_string()) deleteKeySet(signet, found->get<std::string>());
    signet.erase("deleteKeySetId");
  }
  mergeK0Input(signet);
  for (const char* key : kStagingKeys) {
    if (isSecretStagingKey(key))
      eraseWiped(signet, key);
    else
      signet.erase(key);
  }
  normalizeKeySets(signet);
  // Evaluated before the destructor of `before` wipes the copy. Merging an already normal document
  // again gives false.
  return document != before.value;
}

bool advanceSignetManagerSessionId(json& document, std::string& errorText) {
  try {
    mergeSignetSettings(document);
    json& signet = ensureSignetObject(document);
    if (signet["securityMode"] == "secure") {
      const uint32_t session = signet["managerSessionId"].get<uint32_t>();
      // Checked before the addition, which would wrap 0xFFFFFFFF to 0. A first run goes from 0 to
      // 1; 0xFFFFFFFE still becomes 0xFFFFFFFF, and the run after that fails.
      if (session == kLastManagerSessionId)
        throw std::runtime_error("Sig-Net manager session ID is exhausted");
      signet["managerSessionId"] = session + 1;
    }
  } catch (const std::exception& error) {
    errorText = error.what();
    json& signet = ensureSignetObject(document);
    // Drops the TUID, scopes and mode as well; the merge below fills them in again with a new
    // TUID, scope "local" and mode "secure".
    signet = json{{"mode", "passive"}, {"keySets", json::array()}};
    mergeSignetSettings(document);
    // The merge left 0 here; 1 is what a first raise would have given.
    ensureSignetObject(document)["managerSessionId"] = 1;
  }
  return true;
}

bool storeSignetSecrets(const json& previousDocument, json& document, ISignetCredentialStore& store,
                        SignetCredentialTransaction& transaction, std::string* errorText) {
  auto fail = [errorText](std::string text) {
    if (errorText != nullptr) *errorText = std::move(text);
    return false;
  };
  json* signet = protocolSettings(document, int(SettingsProtocol::Signet));
  json* keySets =
      signet != nullptr && signet->contains("keySets") ? &(*signet)["keySets"] : nullptr;
  if (keySets != nullptr && keySets->is_array()) {
    for (json& element : *keySets) {
      if (!element.is_object()) continue;
      auto hex = element.find("k0Hex");
      // Key sets already sealed have no `k0Hex` and keep their reference, so a repeated call
      // writes nothing for them.
      if (hex == element.end() || !hex->is_string()) continue;
      std::optional<signet::SecretKey> k0 = parseK0Hex(hex->get_ref<const std::string&>());
      if (!k0) continue;
      std::optional<std::string> written;
      for (int attempt = 0; attempt < kMaxReferenceAttempts && !written; ++attempt) {
        std::optional<std::string> reference =
            mx::signet_credentials::generateCredentialReference();
        if (!reference) return fail("Sig-Net credential reference could not be generated securely");
        const mx::signet_credentials::SignetCredentialResult result =
            store.write(*reference, k0->bytes());
        if (result.status == SignetCredentialStatus::Ok) {
          // Noted at once, so the transaction also names this credential when a later key set
          // fails.
          transaction.writtenReferences.push_back(*reference);
          written = std::move(reference);
        } else if (result.status != SignetCredentialStatus::AlreadyExists) {
          return fail(result.message.empty() ? "Sig-Net credential could not be encrypted"
                                             : result.message);
        }
      }
      if (!written) return fail("Sig-Net credential reference collision limit reached");
      // Only after a successful write: on failure this key set still has its `k0Hex` and any old
      // reference.
      element["credentialReference"] = *written;
      eraseWiped(element, "k0Hex");
    }
  }
  // Read after the loop, so replaced references are gone from it. If the previous document named
  // r1 and r2, and r1's key set was sealed again as r3, current is r3, r2 and only r1 is retired.
  // The store is not asked to delete anything here.
  const std::vector<std::string> current = collectCredentialReferences(document);
  for (const std::string& reference : collectCredentialReferences(previousDocument)) {
    if (std::find(current.begin(), current.end(), reference) == current.end() &&
        std::find(transaction.retiredReferences.begin(), transaction.retiredReferences.end(),
                  reference) == transaction.retiredReferences.end())
      transaction.retiredReferences.push_back(reference);
  }
  return true;
}

std::vector<std::string> collectCredentialReferences(const json& document) {
  std::vector<std::string> references;
  const json* signet = protocolSettings(document, int(SettingsProtocol::Signet));
  if (signet == nullptr) return references;
  auto keySets = signet->find("keySets");
  if (keySets == signet->end() || !keySets->is_array()) return references;
  for (const json& element : *keySets) {
    if (!element.is_object()) continue;
    auto reference = element.find("credentialReference");
    // Wrong types are passed over instead of throwing, so the previous document need not have been
    // normalised.
    if (reference == element.end() || !reference->is_string()) continue;
    const std::string& text = reference->get_ref<const std::string&>();
    if (!text.empty() && std::find(references.begin(), references.end(), text) == references.end())
      references.push_back(text);
  }
  return references;
}
