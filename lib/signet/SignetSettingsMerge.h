#pragma once

// Bringing `server.protocols.signet` into its one normal form: the one-shot commands of a
// patch (scopes, key-set deletion, K0 from hex or a passphrase), the manager TUID and session
// counter, and moving every K0 out of the document into the credential store.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mx::signet_credentials {
class ISignetCredentialStore;
}
class SignetCredentialTransaction;

// Changes the document in place; true when it differs from before. Throws std::runtime_error
// with a fixed message, or the JSON type error, on input it cannot accept: the document is
// then partly changed and must be dropped. No message quotes an input value.
bool mergeSignetSettings(nlohmann::json& document);

// Merges, then in secure mode raises the session counter. Whatever fails resets the Sig-Net
// settings to passive with a new TUID, counter 1 and no key sets, and says why in
// `errorText`. Always true.
bool advanceSignetManagerSessionId(nlohmann::json& document, std::string& errorText);

// Seals every key set's `k0Hex` under a new reference and leaves only the reference; lists
// the new credentials and the references the document no longer names in `transaction`.
// False with `errorText` (may be null) when a credential could not be written.
bool storeSignetSecrets(const nlohmann::json& previousDocument, nlohmann::json& document,
                        mx::signet_credentials::ISignetCredentialStore& store,
                        SignetCredentialTransaction& transaction, std::string* errorText);

// Helpers over the `signet` object.
nlohmann::json buildKeySetPatch(const nlohmann::json& signet);
void applyK0Hex(nlohmann::json& patch, std::string_view text);
void applyK0Passphrase(nlohmann::json& patch, std::string_view passphrase);
void upsertKeySet(nlohmann::json& signet, const nlohmann::json& patch);
void deleteKeySet(nlohmann::json& signet, std::string_view id);
void normalizeKeySets(nlohmann::json& signet);

// The distinct non-empty `credentialReference`s of the key sets, in order of appearance.
std::vector<std::string> collectCredentialReferences(const nlohmann::json& document);

// Two upper-case hex digits per byte.
std::string upperHex(std::span<const uint8_t> bytes);

// The `server.protocols.signet` object, created (or a non-object replaced) as needed.
nlohmann::json& ensureSignetObject(nlohmann::json& document);

// Session counter of the manager: the last value a secure-mode manager may use.
inline constexpr uint32_t kLastManagerSessionId = 0xFFFFFFFF;
// Device part of a manager TUID: top bit set, below the reserved 0xFFFFFFF0.
inline constexpr uint32_t kManagerDeviceIdFirst = 0x80000000;
inline constexpr uint32_t kManagerDeviceIdReserved = 0xFFFFFFF0;
