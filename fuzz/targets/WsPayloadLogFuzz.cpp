// Client frames and pushes through the WebSocket payload log: no record may hold the value of
// a member that carries a secret, and a frame that is not JSON is logged by its sizes only.

#include <nlohmann/json.hpp>
#include <string_view>

#include "BoundedJson.h"
#include "CapturedLogLines.h"
#include "FuzzSupport.h"
#include "SignetSecretRedaction.h"
#include "WsPayloadLogger.h"

namespace {

bool noSecretLeftInPayload(const nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isLoggedSecretMember(it.key())) {
        if (it.value() != kRedactedText) return false;
      } else if (!noSecretLeftInPayload(it.value())) {
        return false;
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!noSecretLeftInPayload(element)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mx::test::CapturedLogLines lines;
  // Inputs stay below the limit, so every logged payload is whole and can be read back.
  mx::ws::WsPayloadLogger logger(mx::ws::WsPayloadLogger::Options{}, [] { return int64_t{0}; });
  logger.logInbound("ws-1", text, mx::ws::parseEnvelope(text));
  logger.logOutbound({"ws-1", "ws-2"}, std::string(text));
  const bool json = !mx::parseJsonOrDiscarded(text).is_discarded();
  for (const auto& record : lines.records()) {
    const auto line = nlohmann::json::parse(record.message, nullptr, false);
    MX_FUZZ_CHECK(line.is_object());
    auto payload = line.find("payload");
    MX_FUZZ_CHECK((payload != line.end()) == json);
    if (payload == line.end()) continue;
    MX_FUZZ_CHECK(payload->is_string());
    const auto logged = nlohmann::json::parse(payload->get<std::string>(), nullptr, false);
    MX_FUZZ_CHECK(!logged.is_discarded());
    MX_FUZZ_CHECK(noSecretLeftInPayload(logged));
  }
  return 0;
}
