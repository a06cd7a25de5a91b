#include "DeviceWsOV.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "DeviceApiOV.h"
#include "DeviceNotFoundError.h"
#include "DeviceUpdateEventPublisher.h"
#include "OVLogging.h"
#include "TolvexOperations.h"
#include "WsHelpers.h"

using mx::ws::IDeviceWsOperations;
using mx::ws::WsEnvelope;
using mx::ws::WsSession;
using nlohmann::json;
namespace helpers = mx::ws::ws_helpers;
namespace model = org::openapitools::server::model;

namespace {

constexpr std::string_view kFirmwareStatePrefix = "device/firmware-state/";
constexpr std::string_view kTolvexUpdatePrefix = "device/update/tolvex/";
constexpr const char* kInbound = "ws.payload.inbound";

class CoreOperations : public IDeviceWsOperations {
 public:
  explicit CoreOperations(mx::core::DeviceApiOV& api) : api_(api) {}

  CommandResponse deviceDeviceIdDeviceNamePost(
      const std::string& id, const model::UpdateDeviceNameRequest& request) override {
    return api_.deviceDeviceIdDeviceNamePost(id, request);
  }
  CommandResponse deviceDeviceIdIpConfigPost(
      const std::string& id, const model::DeviceDeviceIdIpConfigPost_request& request) override {
    return api_.deviceDeviceIdIpConfigPost(id, request);
  }
  CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string& id, const model::UpdateDmxStartAddressRequest& request) override {
    return api_.deviceDeviceIdDmxStartAddressPost(id, request);
  }
  CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string& id, const model::UpdateDmxPersonalityRequest& request) override {
    return api_.deviceDeviceIdDmxPersonalityPost(id, request);
  }
  CommandResponse deviceDeviceIdArtnetPortPost(const std::string& id,
                                               const model::ArtNetPortUpdate& update) override {
    return api_.deviceDeviceIdArtnetPortPost(id, update);
  }
  CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string& id,
                                                   const std::string& status) override {
    return api_.deviceDeviceIdIdentifyStatusPost(id, status);
  }
  CommandResponse deviceDeviceIdRebootPost(const std::string& id) override {
    return api_.deviceDeviceIdRebootPost(id);
  }
  CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string& id) override {
    return api_.deviceDeviceIdFirmwareUpdatePost(id);
  }
  CommandResponse deviceDeviceIdFactoryResetPost(const std::string& id) override {
    return api_.deviceDeviceIdFactoryResetPost(id);
  }
  CuesResponse deviceDeviceIdCuesGet(const std::string& id) override {
    return api_.deviceDeviceIdCuesGet(id);
  }
  CommandResponse deviceDeviceIdSensorsRefreshPost(const std::string& id,
                                                   bool allowPassiveTransport) override {
    return api_.deviceDeviceIdSensorsRefreshPost(id, allowPassiveTransport);
  }
  json deviceDeviceIdSensorTimelineGet(const std::string& id, uint32_t sensorId) override {
    return api_.deviceDeviceIdSensorTimelineGet(id, sensorId);
  }
  json deviceDeviceIdRdmFtcFilesGet(const std::string& id) override {
    return api_.deviceDeviceIdRdmFtcFilesGet(id);
  }
  json deviceDeviceIdRdmFtcCancelPost(const std::string& id) override {
    return api_.deviceDeviceIdRdmFtcCancelPost(id);
  }
  model::DeviceDetails deviceDeviceIdDetailsGet(const std::string& id) override {
    return api_.deviceDeviceIdDetailsGet(id);
  }
  CommandResponse deviceDeviceIdTolvexPost(const std::string& id,
                                           const model::UpdateTolvexProperty& update) override {
    return api_.deviceDeviceIdTolvexPost(id, update);
  }
  bool requestTolvexEndpoints(const std::string& id,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              bool active) override {
    return api_.requestTolvexEndpoints(id, endpoints, priorityOf(active));
  }
  void releaseTolvexEndpoints(const std::string& id,
                              const std::vector<tolvex::TolvexEndpoint>& endpoints,
                              bool active) override {
    api_.releaseTolvexEndpoints(id, endpoints, priorityOf(active));
  }
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(const std::string& id) override {
    return api_.deviceController().getFirmwareUpdateSession(id);
  }
  std::vector<PropertyUpdateRecord> listPropertyUpdates() override {
    return api_.deviceController().listPropertyUpdates();
  }

 private:
  static tolvex::EndpointDemandPriority priorityOf(bool active) {
    return active ? tolvex::EndpointDemandPriority::Active : tolvex::EndpointDemandPriority::Normal;
  }
  mx::core::DeviceApiOV& api_;
};

// The model read from an object that holds only the one member.
template <class Model>
Model readSingleMember(const json& payload, const std::string& key) {
  return json{{key, helpers::requireField(payload, key)}}.get<Model>();
}

using Handler = json (*)(IDeviceWsOperations&, const json&);

// Each entry reads its own members first and "deviceId" last.
const std::unordered_map<std::string_view, Handler>& operationTable() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"device/update/device-name",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         auto request = helpers::readDeviceNameRequest(p, "deviceName");
         return ops.deviceDeviceIdDeviceNamePost(helpers::requireString(p, "deviceId"), request);
       }},
      {"device/update/ip-config",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         auto request =
             helpers::requireField(p, "ipConfig").get<model::DeviceDeviceIdIpConfigPost_request>();
         return ops.deviceDeviceIdIpConfigPost(helpers::requireString(p, "deviceId"), request);
       }},
      {"device/update/dmx-start-address",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         auto request = readSingleMember<model::UpdateDmxStartAddressRequest>(p, "dmxStartAddress");
         return ops.deviceDeviceIdDmxStartAddressPost(helpers::requireString(p, "deviceId"),
                                                      request);
       }},
      {"device/update/dmx-personality",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         auto request = readSingleMember<model::UpdateDmxPersonalityRequest>(p, "dmxPersonality");
         return ops.deviceDeviceIdDmxPersonalityPost(helpers::requireString(p, "deviceId"),
                                                     request);
       }},
      {"device/update/artnet-port",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         auto update = helpers::requireField(p, "artNetPort").get<model::ArtNetPortUpdate>();
         return ops.deviceDeviceIdArtnetPortPost(helpers::requireString(p, "deviceId"), update);
       }},
      {"device/identify",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         auto status = helpers::requireString(p, "status");
         return ops.deviceDeviceIdIdentifyStatusPost(helpers::requireString(p, "deviceId"), status);
       }},
      {"device/reboot",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         return ops.deviceDeviceIdRebootPost(helpers::requireString(p, "deviceId"));
       }},
      {"device/firmware-update",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         return ops.deviceDeviceIdFirmwareUpdatePost(helpers::requireString(p, "deviceId"));
       }},
      {"device/factory-reset",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         return ops.deviceDeviceIdFactoryResetPost(helpers::requireString(p, "deviceId"));
       }},
      {"device/cues",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         return ops.deviceDeviceIdCuesGet(helpers::requireString(p, "deviceId"));
       }},
      {"device/sensors/refresh",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         const bool passive = p.value("allowPassiveTransport", false);
         return ops.deviceDeviceIdSensorsRefreshPost(helpers::requireString(p, "deviceId"),
                                                     passive);
       }},
      {"device/sensors/timeline",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         const uint32_t sensorId = mx::ws::readSensorId(helpers::requireField(p, "sensorId"));
         return ops.deviceDeviceIdSensorTimelineGet(helpers::requireString(p, "deviceId"),
                                                    sensorId);
       }},
      {"device/rdm-ftc/cancel",
       [](IDeviceWsOperations& ops, const json& p) -> json {
         return ops.deviceDeviceIdRdmFtcCancelPost(helpers::requireString(p, "deviceId"));
       }},
  };
  return table;
}

constexpr const char* kFtcFilesOp = "device/rdm-ftc/files";

void warnFailure(const WsEnvelope& envelope, const char* message, const char* error) {
  OVLOG(3)
      .requestId(envelope.id)
      .event(kInbound)
      .metadata("op", envelope.op)
      .error(error)
      .message(message);
}

constexpr std::string_view kDetailsRequestOp = "device/details/request";
constexpr const char* kDetailsOp = "device/details";

// The op every answer to a request carries: the request's own, except for the details
// request, whose answers (the details and each of its failures) all go out as "device/details".
std::string replyOp(const WsEnvelope& envelope) {
  return envelope.op == kDetailsRequestOp ? kDetailsOp : envelope.op;
}

// Runs one request and answers what it throws, in the order: unknown device, bad payload,
// anything else.
template <class Body>
void guarded(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope, Body&& body) {
  try {
    body();
  } catch (const mx::core::DeviceNotFoundError& e) {
    warnFailure(envelope, "WS device: device not found", e.what());
    session->send(helpers::buildError(envelope.id, replyOp(envelope), "NOT_FOUND", e.what()));
  } catch (const std::invalid_argument& e) {
    warnFailure(envelope, "WS device: bad payload", e.what());
    session->send(helpers::buildError(envelope.id, replyOp(envelope), "BAD_PAYLOAD", e.what()));
  } catch (const std::exception& e) {
    warnFailure(envelope, "WS device: internal error", e.what());
    session->send(helpers::buildError(envelope.id, replyOp(envelope), "INTERNAL_ERROR", e.what()));
  }
}

OVLogging::LogContext requestContext(const std::string& sessionId, const WsEnvelope& envelope) {
  OVLogging::LogContext context;
  context.sessionId(sessionId);
  if (!envelope.id.empty()) context.requestId(envelope.id);
  return context;
}

}  // namespace

namespace mx::ws {

std::optional<std::string> parseFirmwareStateTopic(std::string_view op) {
  if (op.size() <= kFirmwareStatePrefix.size() || !op.starts_with(kFirmwareStatePrefix))
    return std::nullopt;
  return std::string(op.substr(kFirmwareStatePrefix.size()));
}

std::optional<model::UpdateTolvexProperty> decodeTolvexUpdate(std::string_view op,
                                                              const json& payload,
                                                              std::string& error) {
  static const std::unordered_map<std::string, std::string> members = [] {
    std::unordered_map<std::string, std::string> table;
    for (const auto& row : core::tolvexOperations())
      table.emplace(std::string(kTolvexUpdatePrefix) + row.wsSuffix, row.member);
    return table;
  }();
  error.clear();
  auto row = members.find(std::string(op));
  if (row == members.end()) return std::nullopt;
  const std::string& member = row->second;
  const json* value = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find(member); it != payload.end())
      value = &*it;
    else if (auto it2 = payload.find("value"); it2 != payload.end())
      value = &*it2;
  }
  if (!value) {
    error = "Missing tolvex payload field: " + member;
    return std::nullopt;
  }
  return json{{member, *value}}.get<model::UpdateTolvexProperty>();
}

std::optional<tolvex::TolvexEndpoint> tolvexEndpointFromName(std::string_view name) {
  static constexpr std::array<std::string_view, tolvex::kTolvexEndpointCount> kNames = {
      "",
      "IpConfig",
      "Settings",
      "DmxPorts",
      "DmxInputs",
      "DmxMerge",
      "NetworkPorts",
      "NetworkPortStatus",
      "NetworkQoS",
      "NetworkVlans",
      "NetworkIgmp",
      "NetworkIgmpGroups",
      "NetworkDefaultIgmp",
      "Cues",
      "CueSettings",
      "CueStatus",
      "Identify",
      "Presets",
      "UserPresets",
      "RemoteInputs",
      "RemoteInputSettings",
      "EmergencyCue",
      "OutputPorts"};
  if (name.empty()) return std::nullopt;
  for (std::size_t value = 1; value < kNames.size(); ++value)
    if (kNames[value] == name) return static_cast<tolvex::TolvexEndpoint>(value);
  return std::nullopt;
}

std::vector<tolvex::TolvexEndpoint> parseTolvexEndpoints(const json& value) {
  std::vector<tolvex::TolvexEndpoint> endpoints;
  if (!value.is_array()) return endpoints;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    if (auto endpoint = tolvexEndpointFromName(element.get_ref<const std::string&>()))
      endpoints.push_back(*endpoint);
  }
  return endpoints;
}

uint32_t readSensorId(const json& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= kMax) return static_cast<uint32_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number >= 0 && static_cast<uint64_t>(number) <= kMax) return static_cast<uint32_t>(number);
  } else if (value.is_number_float()) {
    // NaN fails both tests.
    const double truncated = std::trunc(value.get<double>());
    if (truncated >= 0 && truncated <= static_cast<double>(kMax))
      return static_cast<uint32_t>(truncated);
  } else {
    return value.get<uint32_t>();  // the JSON library's type error
  }
  throw std::invalid_argument("sensorId is out of range");
}

}  // namespace mx::ws

DeviceWsOV::DeviceWsOV(mx::core::DeviceApiOV& deviceApi, JobRunner jobs)
    : operations_(std::make_shared<CoreOperations>(deviceApi)), jobs_(std::move(jobs)) {}

DeviceWsOV::DeviceWsOV(std::shared_ptr<IDeviceWsOperations> operations, JobRunner jobs)
    : operations_(std::move(operations)), jobs_(std::move(jobs)) {}

DeviceWsOV::~DeviceWsOV() = default;

std::vector<std::string> DeviceWsOV::requestOps() {
  std::vector<std::string> ops;
  for (const auto& [op, handler] : operationTable()) ops.emplace_back(op);
  std::sort(ops.begin(), ops.end());
  ops.emplace_back(kFtcFilesOp);
  ops.emplace_back("device/details/request");
  ops.emplace_back("device/details/release");
  ops.emplace_back("device/tolvex/request-endpoints");
  ops.emplace_back("device/tolvex/release-endpoints");
  for (const auto& row : mx::core::tolvexOperations())
    ops.push_back(std::string(kTolvexUpdatePrefix) + row.wsSuffix);
  return ops;
}

void DeviceWsOV::handleEnvelope(const Session& session, const WsEnvelope& envelope,
                                mx::ws::IWsSubscriptionStore& store) {
  if (!session || !session->isOpen()) return;
  if (envelope.type == "subscribe") {
    subscribe(session, envelope, store);
  } else if (envelope.type == "unsubscribe") {
    store.unsubscribe(envelope.op, session->id());
    session->send(helpers::buildAck(envelope.id, envelope.op, "unsubscribe"));
  } else if (envelope.type == "request") {
    request(session, envelope);
  } else {
    session->send(
        helpers::buildError(envelope.id, envelope.op, "BAD_TYPE", "Unsupported message type"));
  }
}

void DeviceWsOV::subscribe(const Session& session, const WsEnvelope& envelope,
                           mx::ws::IWsSubscriptionStore& store) {
  const std::string& topic = envelope.op;
  if (!store.subscribe(topic, session->id())) {
    session->send(helpers::buildError(envelope.id, topic, "BAD_SUBSCRIPTION",
                                      "Invalid or excessive subscription"));
    return;
  }
  session->send(helpers::buildAck(envelope.id, topic, "subscribe"));
  // The ack is out and the subscription stays; a snapshot that cannot be read (no runtime,
  // for one) is answered on its own.
  try {
    if (auto deviceId = mx::ws::parseFirmwareStateTopic(topic)) {
      session->send(helpers::buildFirmwareStateEvent(
          topic, operations_->getFirmwareUpdateSession(*deviceId)));
    } else if (topic == mx::ws::kDeviceUpdateTopic) {
      for (const auto& record : operations_->listPropertyUpdates())
        session->send(mx::ws::buildDeviceUpdateEvent(record, true));
    }
  } catch (const std::exception& e) {
    OVLOG(3)
        .requestId(envelope.id)
        .sessionId(session->id())
        .event("ws.subscribe")
        .metadata("topic", topic)
        .error(e.what())
        .message("WS device: subscription snapshot failed");
    session->send(helpers::buildError(envelope.id, topic, "INTERNAL_ERROR", e.what()));
  }
}

void DeviceWsOV::request(const Session& session, const WsEnvelope& envelope) {
  const json payload = helpers::parsePayload(envelope);
  OVLogging::ScopedLogContext scope(requestContext(session->id(), envelope));
  guarded(session, envelope, [&] { dispatch(session, envelope, payload); });
}

void DeviceWsOV::dispatch(const Session& session, const WsEnvelope& envelope, const json& payload) {
  const std::string& op = envelope.op;
  const auto& table = operationTable();
  if (auto entry = table.find(op); entry != table.end()) {
    json reply = entry->second(*operations_, payload);
    session->send(helpers::buildCommandReply(envelope.id, op, reply));
  } else if (op == kFtcFilesOp) {
    listFtcFiles(session, envelope, payload);
  } else if (op == kDetailsRequestOp) {
    publishDeviceDetails(session, envelope, helpers::requireString(payload, "deviceId"));
  } else if (op == "device/details/release") {
    session->send(helpers::buildAck(envelope.id, op, "request"));
  } else if (op == "device/tolvex/request-endpoints") {
    endpointDemand(session, envelope, payload, true);
  } else if (op == "device/tolvex/release-endpoints") {
    endpointDemand(session, envelope, payload, false);
  } else if (op.starts_with(kTolvexUpdatePrefix)) {
    tolvexUpdate(session, envelope, payload);
  } else {
    OVLOG(3)
        .requestId(envelope.id)
        .event(kInbound)
        .metadata("op", op)
        .message("WS device: unknown operation");
    session->send(
        helpers::buildError(envelope.id, op, "UNKNOWN_OP", "Unknown device WS operation"));
  }
}

void DeviceWsOV::listFtcFiles(const Session& session, const WsEnvelope& envelope,
                              const json& payload) {
  std::string deviceId = helpers::requireString(payload, "deviceId");
  auto job = [operations = operations_, session, envelope, deviceId = std::move(deviceId)] {
    OVLogging::ScopedLogContext scope(requestContext(session->id(), envelope));
    guarded(session, envelope, [&] {
      json reply = operations->deviceDeviceIdRdmFtcFilesGet(deviceId);
      session->send(helpers::buildCommandReply(envelope.id, envelope.op, reply));
    });
  };
  if (!jobs_) {
    job();
    return;
  }
  try {
    jobs_(std::move(job));
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("RDM FTC worker cannot be started: ") + e.what());
  }
}

void DeviceWsOV::publishDeviceDetails(const Session& session, const WsEnvelope& envelope,
                                      const std::string& deviceId) {
  try {
    json details = operations_->deviceDeviceIdDetailsGet(deviceId);
    session->send(helpers::buildResponse(envelope.id, kDetailsOp, std::move(details)));
  } catch (const mx::core::DeviceNotFoundError& e) {
    session->send(helpers::buildError(envelope.id, kDetailsOp, "NOT_FOUND", e.what()));
  } catch (const std::exception& e) {
    session->send(helpers::buildError(envelope.id, kDetailsOp, "INTERNAL_ERROR", e.what()));
  }
}

void DeviceWsOV::tolvexUpdate(const Session& session, const WsEnvelope& envelope,
                              const json& payload) {
  std::string error;
  auto update = mx::ws::decodeTolvexUpdate(envelope.op, payload, error);
  if (!update) throw std::invalid_argument(error.empty() ? "Invalid tolvex update payload" : error);
  const std::string deviceId = helpers::requireString(payload, "deviceId");
  json reply = operations_->deviceDeviceIdTolvexPost(deviceId, *update);
  session->send(helpers::buildCommandReply(envelope.id, envelope.op, reply));
}

void DeviceWsOV::endpointDemand(const Session& session, const WsEnvelope& envelope,
                                const json& payload, bool request) {
  const std::string deviceId = helpers::requireString(payload, "deviceId");
  const auto endpoints = mx::ws::parseTolvexEndpoints(helpers::requireField(payload, "endpoints"));
  const std::string priority = payload.value("priority", std::string("normal"));
  bool active;
  if (priority == "active")
    active = true;
  else if (priority == "normal")
    active = false;
  else
    throw std::invalid_argument("Invalid Tolvex endpoint demand priority");
  if (endpoints.empty()) throw std::invalid_argument("No valid endpoint names provided");

  const std::string& sessionId = session->id();
  if (request) {
    std::lock_guard lock(demandMutex_);
    // Under the lock, so a release or a close cannot slip between registration and count.
    if (operations_->requestTolvexEndpoints(deviceId, endpoints, active)) {
      auto& counts = demands_[sessionId];
      for (auto endpoint : endpoints) ++counts[{deviceId, endpoint, active}];
    }
  } else {
    std::vector<tolvex::TolvexEndpoint> released;
    {
      std::lock_guard lock(demandMutex_);
      if (auto held = demands_.find(sessionId); held != demands_.end()) {
        for (auto endpoint : endpoints) {
          auto key = held->second.find({deviceId, endpoint, active});
          if (key == held->second.end()) continue;
          released.push_back(endpoint);
          if (--key->second == 0) held->second.erase(key);
        }
        if (held->second.empty()) demands_.erase(held);
      }
    }
    if (!released.empty()) operations_->releaseTolvexEndpoints(deviceId, released, active);
  }
  session->send(helpers::buildAck(envelope.id, envelope.op, "request"));
}

void DeviceWsOV::onSessionClosed(const std::string& sessionId) {
  mx::ws::TolvexDemandCounts held;
  {
    std::lock_guard lock(demandMutex_);
    auto entry = demands_.find(sessionId);
    if (entry == demands_.end()) return;
    held = std::move(entry->second);
    demands_.erase(entry);
  }
  // One failing release (no runtime, for one) must not keep the others.
  for (const auto& [demand, count] : held) {
    try {
      operations_->releaseTolvexEndpoints(
          demand.deviceId, std::vector<tolvex::TolvexEndpoint>(count, demand.endpoint),
          demand.active);
    } catch (const std::exception& e) {
      OVLOG(3)
          .sessionId(sessionId)
          .deviceId(demand.deviceId)
          .metadata("endpoint", std::string(tolvex::endpointName(demand.endpoint)))
          .error(e.what())
          .message("WS device: endpoint release failed");
    }
  }
}

mx::ws::TolvexDemandCounts DeviceWsOV::demandsOf(const std::string& sessionId) {
  std::lock_guard lock(demandMutex_);
  auto entry = demands_.find(sessionId);
  return entry == demands_.end() ? mx::ws::TolvexDemandCounts{} : entry->second;
}
