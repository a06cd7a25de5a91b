#include "WsHelpers.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "BoundedJson.h"

namespace mx::ws::ws_helpers {

namespace {
constexpr std::string_view kDefaultCommandFailure = "Command failed";

std::string textMember(const nlohmann::json& object, const char* key, std::string_view fallback) {
  auto it = object.find(key);
  if (it == object.end()) return std::string(fallback);
  return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

std::string buildResponse(std::string_view id, std::string_view op, nlohmann::json payload) {
  return writeEnvelope(id, op, std::move(payload), "response");
}

std::string buildAck(std::string_view id, std::string_view op, std::string_view text) {
  return buildResponse(id, op, nlohmann::json{{"ack", text}});
}

std::string buildError(std::string_view id, std::string_view op, std::string_view code,
                       std::string_view message) {
  if (code == "INTERNAL_ERROR")
    return makeInternalErrorEnvelope(id, op, message, "ws_helpers::buildError");
  return makeErrorEnvelope(id, op, code, message);
}

std::string buildCommandReply(std::string_view id, std::string_view op,
                              const nlohmann::json& reply) {
  auto type = reply.is_object() ? reply.find("type") : reply.end();
  if (!reply.is_object() || type == reply.end() || *type != "error")
    return buildResponse(id, op, reply);
  std::string status = textMember(reply, "status", "");
  std::string message = textMember(reply, "message", kDefaultCommandFailure);
  std::string code = status == "403" ? "FORBIDDEN" : status.empty() ? "COMMAND_FAILED" : status;
  return buildError(id, op, code, message);
}

nlohmann::json firmwareStatePayload(const impl::FirmwareUpdateSessionSnapshot& snapshot) {
  nlohmann::json payload = {
      {"connectionStatus", snapshot.connectionStatus},
      {"deviceId", snapshot.deviceId},
      {"firmwareVersion", snapshot.firmwareVersion},
      {"ipAddress", snapshot.ipAddress},
      {"kind", snapshot.kind},
      {"message", snapshot.message},
      {"phase", snapshot.phase},
      {"requestId", snapshot.requestId},
      {"stage", snapshot.stage},
      {"webVersion", snapshot.webVersion},
  };
  if (!snapshot.result.empty()) payload["result"] = snapshot.result;
  return payload;
}

std::string buildFirmwareStateEvent(std::string_view topic,
                                    const impl::FirmwareUpdateSessionSnapshot& snapshot) {
  return writeEnvelope("", topic, firmwareStatePayload(snapshot), "event");
}

nlohmann::json parsePayload(const WsEnvelope& envelope) {
  if (envelope.payload.empty()) return nlohmann::json::object();
  auto value = mx::parseJsonOrDiscarded(envelope.payload);
  return value.is_discarded() ? nlohmann::json::object() : value;
}

const nlohmann::json& requireField(const nlohmann::json& payload, const std::string& key) {
  if (payload.is_object())
    if (auto it = payload.find(key); it != payload.end()) return *it;
  throw std::invalid_argument(key + " is required");
}

std::string requireString(const nlohmann::json& payload, const std::string& key) {
  return requireField(payload, key).get<std::string>();
}

org::openapitools::server::model::UpdateDeviceNameRequest readDeviceNameRequest(
    const nlohmann::json& payload, const std::string& key,
    const std::optional<std::string>& protocol) {
  nlohmann::json body = {{"deviceName", requireField(payload, key)}};
  if (protocol)
    body["protocol"] = *protocol;
  else if (auto it = payload.find("protocol"); it != payload.end())
    body["protocol"] = *it;
  else
    body["protocol"] = "all";
  return body.get<org::openapitools::server::model::UpdateDeviceNameRequest>();
}

}  // namespace mx::ws::ws_helpers
