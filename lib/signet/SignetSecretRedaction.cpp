#include "SignetSecretRedaction.h"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "BoundedJson.h"
#include "SecretKey.h"

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kSecretMembers = {"k0Hex", "k0Passphrase",
                                                            "managerGlobalKeyHex", "citizenKeyHex"};

constexpr std::array<std::string_view, 7> kCredentialMembers = {
    "password",  "offlineTicket", "registrationProof", "downloadKey", "downloadKeyHex",
    "pinNumber", "PinNum"};

// Iterative, so a value of any depth walks in constant stack. Acting on a member replaces
// only that member's value, which leaves the pending pointers valid.
template <typename Action>
void forEachMember(json& root, bool (*isSecret)(std::string_view), const Action& action) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (isSecret(it.key()))
          action(it.value());
        else if (it.value().is_structured())
          pending.push_back(&it.value());
      }
    } else if (value.is_array()) {
      for (json& element : value)
        if (element.is_structured()) pending.push_back(&element);
    }
  }
}

template <typename Action>
void forEachSecretMember(json& value, const Action& action) {
  forEachMember(value, &isSignetSecretMember, action);
}

void wipeString(std::string& text) {
  signet::wipeBytes(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

}  // namespace

bool isSignetSecretMember(std::string_view name) {
  for (std::string_view secret : kSecretMembers)
    if (name == secret) return true;
  return false;
}

void redactSignetSecrets(json& value) {
  forEachSecretMember(value, [](json& secret) {
    if (secret.is_string()) wipeString(secret.get_ref<std::string&>());
    secret = kRedactedText;
  });
}

bool isLoggedSecretMember(std::string_view name) {
  if (isSignetSecretMember(name)) return true;
  for (std::string_view secret : kCredentialMembers)
    if (name == secret) return true;
  return false;
}

bool redactLoggedSecrets(json& value) {
  bool redacted = false;
  forEachMember(value, &isLoggedSecretMember, [&redacted](json& secret) {
    if (secret.is_string()) wipeString(secret.get_ref<std::string&>());
    secret = kRedactedText;
    redacted = true;
  });
  return redacted;
}

void wipeSignetSecrets(json& value) {
  forEachSecretMember(value, [](json& secret) {
    if (secret.is_string()) wipeString(secret.get_ref<std::string&>());
  });
}

std::string redactSignetSecretsInText(std::string_view text) {
  json parsed = mx::parseJsonOrDiscarded(text);
  if (!parsed.is_discarded()) {
    redactSignetSecrets(parsed);
    return parsed.dump();
  }
  std::string out(text);
  for (std::string_view name : kSecretMembers) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    for (size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 1)) {
      size_t p = at + quoted.size();
      while (p < out.size() &&
             (out[p] == ' ' || out[p] == '\t' || out[p] == '\n' || out[p] == '\r'))
        ++p;
      if (p >= out.size() || out[p] != ':') continue;
      ++p;
      while (p < out.size() &&
             (out[p] == ' ' || out[p] == '\t' || out[p] == '\n' || out[p] == '\r'))
        ++p;
      if (p >= out.size()) continue;
      // A string value up to its closing quote (or the cut end); any other value up to the
      // next delimiter.
      size_t end = p;
      if (out[p] == '"') {
        end = p + 1;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, out.size());
      } else {
        while (end < out.size() && out[end] != ',' && out[end] != '}' && out[end] != ']') ++end;
      }
      out.replace(p, end - p, "\"" + std::string(kRedactedText) + "\"");
    }
  }
  return out;
}
