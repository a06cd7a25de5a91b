#pragma once

// Helpers of the device's web UI API that need no running device: the reply forms, the check
// that a request comes from the device's own page, and the redacted configuration text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AuthTypes.h"
#include "nlohmann/json_fwd.hpp"

using WebHeaderList = std::vector<std::pair<std::string, std::string>>;

// The value written with a two-space indent and a final line feed; invalid UTF-8 in texts is
// replaced, never thrown on.
nimbrel::webui::AuthResponse jsonReply(int status, const nlohmann::json& value);
nimbrel::webui::AuthResponse jsonErrorReply(int status, std::string_view message);

// True when the Host names the listener itself (its address or localhost, any port) and an
// Origin, when sent, is such a host too: a page of another site, or a name that a foreign DNS
// answer points at this device, gets no access.
bool webUiRequestAllowed(const WebHeaderList& headers, std::string_view bindAddress);

// Stands in for key material in the configuration the page is shown.
inline constexpr std::string_view kRedactedSecret = "<redacted>";
// True for a key that holds key material.
bool isSecretConfigKey(std::string_view key);
// The configuration text with every secret value replaced; "{}\n" for a text that is no JSON.
std::string redactConfigText(std::string_view text);
// Puts back into `incoming` the stored value of every secret that the page sent unchanged
// (still redacted), so that saving the shown configuration keeps the keys.
void restoreRedactedSecrets(nlohmann::json& incoming, const nlohmann::json& stored);
