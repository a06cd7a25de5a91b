// Client log text through the redaction filter that log artifacts pass before they leave the
// machine: every kept line is a JSON object with no secret member left unmasked.

#include <nlohmann/json.hpp>
#include <string_view>

#include "FuzzSupport.h"
#include "SessionArtifactUploads.h"

namespace {

bool noSecretLeftInLine(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "password" || key == "token" || key == "offlineTicket") {
        if (member != "***") return false;
      } else if (!noSecretLeftInLine(member)) {
        return false;
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!noSecretLeftInLine(element)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RedactedLog redacted = redactLogText(text);
  std::string_view rest = redacted.text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    MX_FUZZ_CHECK(end != std::string_view::npos);
    const auto line = nlohmann::json::parse(rest.substr(0, end), nullptr, false);
    MX_FUZZ_CHECK(line.is_object());
    MX_FUZZ_CHECK(noSecretLeftInLine(line));
    rest.remove_prefix(end + 1);
  }
  return 0;
}
