#pragma once

// Builders of every outgoing WebSocket envelope and readers of request payloads, shared by
// the WebSocket adapters. Stateless: any thread may call them.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "FirmwareUpdateSessionSnapshot.h"
#include "UpdateDeviceNameRequest.h"
#include "WsEnvelope.h"

namespace mx::ws::ws_helpers {

std::string buildResponse(std::string_view id, std::string_view op, nlohmann::json payload);
// A response whose payload is {"ack": text}.
std::string buildAck(std::string_view id, std::string_view op, std::string_view text);
// "INTERNAL_ERROR" is logged with the message given and sent with the fixed retry text.
std::string buildError(std::string_view id, std::string_view op, std::string_view code,
                       std::string_view message);
// The frame of a device command's reply (the JSON of a CommandResponse).
std::string buildCommandReply(std::string_view id, std::string_view op,
                              const nlohmann::json& reply);
// The payload of a device's firmware-state event; "result" only when known.
nlohmann::json firmwareStatePayload(const impl::FirmwareUpdateSessionSnapshot& snapshot);
std::string buildFirmwareStateEvent(std::string_view topic,
                                    const impl::FirmwareUpdateSessionSnapshot& snapshot);

// The payload text parsed again; an empty object when it is empty or not JSON.
nlohmann::json parsePayload(const WsEnvelope& envelope);
// Throws std::invalid_argument "<key> is required" when the payload has no such member.
const nlohmann::json& requireField(const nlohmann::json& payload, const std::string& key);
// As requireField; a member that is not a string raises nlohmann's type error.
std::string requireString(const nlohmann::json& payload, const std::string& key);
org::openapitools::server::model::UpdateDeviceNameRequest readDeviceNameRequest(
    const nlohmann::json& payload, const std::string& key,
    const std::optional<std::string>& protocol = std::nullopt);

}  // namespace mx::ws::ws_helpers
