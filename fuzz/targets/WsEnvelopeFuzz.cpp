// Any client text through parseEnvelope and the frame writers: never a throw or a crash, and a
// readable envelope's parts survive a write and a second read.

#include <nlohmann/json.hpp>
#include <string_view>

#include "FuzzSupport.h"
#include "WsEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = mx::ws::parseEnvelope(text);
  auto key = mx::ws::periodicPushKey(text);
  MX_FUZZ_CHECK(key.size() <= text.size());
  if (!envelope) return 0;
  if (!envelope->payload.empty())
    MX_FUZZ_CHECK(!nlohmann::json::parse(envelope->payload, nullptr, false).is_discarded());
  // The parser accepted the texts as UTF-8, so writing them back must work.
  auto payload = envelope->payload.empty() ? nlohmann::json(nullptr)
                                           : nlohmann::json::parse(envelope->payload);
  auto frame = mx::ws::writeEnvelope(envelope->id, envelope->op, payload, envelope->type);
  auto again = mx::ws::parseEnvelope(frame);
  MX_FUZZ_CHECK(again && again->id == envelope->id && again->op == envelope->op &&
                again->type == envelope->type);
  mx::ws::makeErrorEnvelope(envelope->id, envelope->op, "UNKNOWN_OP", "Unknown WS operation");
  return 0;
}
