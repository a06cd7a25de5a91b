#include "WsEnvelope.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "OVLogging.h"

namespace mx::ws {

std::optional<WsEnvelope> parseEnvelope(std::string_view frame) {
  auto value = mx::parseJsonOrDiscarded(frame);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto op = value.find("op");
  auto type = value.find("type");
  if (op == value.end() || !op->is_string() || type == value.end() || !type->is_string())
    return std::nullopt;
  WsEnvelope envelope;
  if (auto id = value.find("id"); id != value.end() && id->is_string())
    envelope.id = id->get<std::string>();
  envelope.type = type->get<std::string>();
  envelope.op = op->get<std::string>();
  if (auto payload = value.find("payload"); payload != value.end())
    envelope.payload = payload->dump();
  return envelope;
}

namespace {
nlohmann::json envelopeObject(std::string_view id, std::string_view op, nlohmann::json payload,
                              std::string_view type) {
  // nlohmann's objects are ordered maps: the keys come out in byte order.
  nlohmann::json envelope = nlohmann::json::object();
  envelope["id"] = id;
  envelope["op"] = op;
  envelope["payload"] = std::move(payload);
  envelope["type"] = type;
  return envelope;
}
}  // namespace

std::string writeEnvelope(std::string_view id, std::string_view op, nlohmann::json payload,
                          std::string_view type) {
  return envelopeObject(id, op, std::move(payload), type).dump();
}

namespace {
// Ids, ops and types are nearly always printable ASCII that needs no escape; anything else
// goes through nlohmann, so bad UTF-8 still throws as writeEnvelope does.
void appendQuoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}
}  // namespace

std::string writeEnvelopeAroundPayload(std::string_view id, std::string_view op,
                                       std::string_view payloadJson, std::string_view type) {
  std::string frame;
  frame.reserve(payloadJson.size() + id.size() + op.size() + type.size() + 40);
  frame += "{\"id\":";
  appendQuoted(frame, id);
  frame += ",\"op\":";
  appendQuoted(frame, op);
  frame += ",\"payload\":";
  frame += payloadJson;
  frame += ",\"type\":";
  appendQuoted(frame, type);
  frame += '}';
  return frame;
}

std::string writeEventEnvelope(std::string_view op, nlohmann::json payload) {
  return envelopeObject("", op, std::move(payload), "event")
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string makeErrorEnvelope(std::string_view id, std::string_view op, std::string_view code,
                              std::string_view message) {
  return writeEnvelope(id, op, nlohmann::json{{"code", code}, {"message", message}}, "error");
}

std::string makeInternalErrorEnvelope(std::string_view id, std::string_view op,
                                      std::string_view realMessage, const char* site) {
  OVLogging::LogBuilder(__FILE__, site, __LINE__)
      .withLevel(4)
      .requestId(std::string(id))
      .metadata("op", op)
      .error(std::string(realMessage))
      .message("WebSocket request failed");
  return makeErrorEnvelope(id, op, "INTERNAL_ERROR", kInternalErrorText);
}

std::string periodicPushKey(std::string_view frame) {
  constexpr std::string_view kHead = "{\"id\":\"\",\"op\":\"";
  constexpr std::string_view kTail = "\"type\":\"response\"}";
  if (frame.size() < kHead.size() + kTail.size() || frame.substr(0, kHead.size()) != kHead ||
      frame.substr(frame.size() - kTail.size()) != kTail)
    return {};
  auto end = frame.find('"', kHead.size());
  if (end == std::string_view::npos || frame[end - 1] == '\\') return {};
  return std::string(frame.substr(kHead.size(), end - kHead.size()));
}

}  // namespace mx::ws
