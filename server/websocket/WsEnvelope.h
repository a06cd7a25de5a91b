#pragma once

// The one JSON object every frame on "/ws" is: read from a client's text frame, and written
// with its members in byte order ("id", "op", "payload", "type").

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mx::ws {

inline constexpr std::string_view kInternalErrorText =
    "The Marlix server could not complete the request. Please retry. If the problem continues, "
    "restart Marlix.";

struct WsEnvelope {
  std::string id;  // empty unless the client sent a string id
  std::string type;
  std::string op;
  std::string payload;  // compact JSON text of "payload"; empty when absent
};

// Empty when the text is not a JSON object with string "op" and "type". Never throws.
std::optional<WsEnvelope> parseEnvelope(std::string_view frame);

// Compact, sorted envelope text. Throws nlohmann's type error on text that is not UTF-8.
std::string writeEnvelope(std::string_view id, std::string_view op, nlohmann::json payload,
                          std::string_view type);

// The same text around a payload that is already compact JSON text, spliced in unparsed, so
// a large cached document is not built and written again for every frame.
std::string writeEnvelopeAroundPayload(std::string_view id, std::string_view op,
                                       std::string_view payloadJson, std::string_view type);

// An event ("id" "", "type" "event") in the same form; text that is not UTF-8 comes out with
// U+FFFD in place of the broken bytes, so a device's text never stops the event.
std::string writeEventEnvelope(std::string_view op, nlohmann::json payload);

// An error frame with the message as given; nothing is logged.
std::string makeErrorEnvelope(std::string_view id, std::string_view op, std::string_view code,
                              std::string_view message);

// "INTERNAL_ERROR" with the fixed retry text; the real text goes only to one error record
// "WebSocket request failed" written from `site`.
std::string makeInternalErrorEnvelope(std::string_view id, std::string_view op,
                                      std::string_view realMessage, const char* site);

// A periodic push ({"id":"", type "response"}) coalesces with the next one of its op: the
// op is the key. Empty for every other frame.
std::string periodicPushKey(std::string_view frame);

}  // namespace mx::ws
