/*
 * Decides which requests the web UI accepts and keeps secrets out of the configuration text it
 * shows. Requests are judged by their Host and Origin headers against loopback names and the bind
 * address. For configuration, redactConfigText puts a marker in place of secret values, and
 * restoreRedactedSecrets later swaps a returned marker for the stored value. Both rely on
 * isSecretConfigKey, so a new kind of secret key has to be added there.
 */
#include "ResponderWebUi.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

using nimbrel::webui::AuthResponse;

namespace {

std::string lowerCase(std::string_view text) {
  std::string result(text);
  // The unsigned char parameter matters: tolower is undefined for a negative char value.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::optional<std::string> headerValue(const WebHeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (lowerCase(key) == lowerCase(name)) return value;
  }
  return std::nullopt;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string hostOf(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool isOwnHost(std::string_view host, std::string_view bindAddress) {
  std::string lower = lowerCase(host);
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") return true;
  // A wildcard bind address names no particular host, so only the loopback names are accepted
  // then.
  return !lower.empty() && bindAddress != "0.0.0.0" && bindAddress != "::" &&
         lower == lowerCase(bindAddress);
}

}  // namespace

AuthResponse jsonReply(int status, const nlohmann::json& value) {
  return AuthResponse{status,
                      value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                      "application/json; charset=utf-8",
                      {}};
}

AuthResponse jsonErrorReply(int status, std::string_view message) {
  return jsonReply(status, nlohmann::json{{"error", std::string(message)}});
}

bool webUiRequestAllowed(const WebHeaderList& headers, std::string_view bindAddress) {
  auto host = headerValue(headers, "Host");
  if (!host || !isOwnHost(hostOf(*host), bindAddress)) return false;
  auto origin = headerValue(headers, "Origin");
  if (!origin) return true;
  std::string_view text = *origin;
  constexpr std::string_view kScheme = "http://";
  if (text.substr(0, kScheme.size()) != kScheme) return false;
  text.remove_prefix(kScheme.size());
  return isOwnHost(hostOf(text.substr(0, text.find('/'))), bindAddress);
}

// Besides the three fixed names, a key ending in "_key_hex" counts, such as "tx_key_hex".
bool isSecretConfigKey(std::string_view key) {
  constexpr std::string_view kKeyHex = "_key_hex";
  return key == "k0_hex" || key == "root_key_hex" || key == "download_key" ||
         (key.size() >= kKeyHex.size() && key.substr(key.size() - kKeyHex.size()) == kKeyHex);
}

namespace {

void redact(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // A null secret stays null, so the reader can still see that it is not set.
      if (isSecretConfigKey(key) && !member.is_null()) {
        member = std::string(kRedactedSecret);
      } else {
        redact(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact(element);
  }
}

}  // namespace

std::string redactConfigText(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // Text that does not parse is answered with an empty object, so none of it is echoed.
  if (value.is_discarded()) return "{}\n";
  redact(value);
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Walks both trees together, matching object members by name and array elements by position.
// Values other than the marker are kept as they came in.
void restoreRedactedSecrets(nlohmann::json& incoming, const nlohmann::json& stored) {
  if (incoming.is_object()) {
    for (auto& [key, member] : incoming.items()) {
      const nlohmann::json* old =
          stored.is_object() && stored.contains(key) ? &stored.at(key) : nullptr;
      if (isSecretConfigKey(key) && member.is_string() && member == kRedactedSecret) {
        // Without a stored value the marker stays and the loader refuses it.
        if (old) member = *old;
      } else if (old) {
        restoreRedactedSecrets(member, *old);
      }
    }
  } else if (incoming.is_array() && stored.is_array()) {
    // Elements beyond the end of the stored array have no counterpart and stay as they are.
    for (size_t i = 0; i < incoming.size() && i < stored.size(); ++i)
      restoreRedactedSecrets(incoming[i], stored[i]);
  }
}
