#pragma once

// The one place that knows which Sig-Net settings members carry key material, for every log
// of requests, WebSocket payloads and documents.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// "k0Hex", "k0Passphrase", "managerGlobalKeyHex" and "citizenKeyHex".
bool isSignetSecretMember(std::string_view name);

inline constexpr std::string_view kRedactedText = "[redacted]";

// Replaces the value of every secret member, at any depth, by "[redacted]".
void redactSignetSecrets(nlohmann::json& value);
// The same for a payload text: parsed when it is JSON; otherwise (a truncated payload) every
// string value after a secret member's name is blanked out in the text itself.
std::string redactSignetSecretsInText(std::string_view text);

// The members whose values never reach a log: the Sig-Net secrets above, the account
// credentials ("password", "offlineTicket", "registrationProof", "downloadKey",
// "downloadKeyHex") and a Tolvex node's front-panel PIN ("pinNumber", "PinNum").
bool isLoggedSecretMember(std::string_view name);
// Replaces the value of every such member, at any depth, by "[redacted]"; true when one was.
bool redactLoggedSecrets(nlohmann::json& value);

// Overwrites the text of every secret member, at any depth, before the value is dropped.
void wipeSignetSecrets(nlohmann::json& value);
