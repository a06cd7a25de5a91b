#include "ServerWsOV.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "AuthErrors.h"
#include "DeviceNotFoundError.h"
#include "IDeviceController.h"
#include "NetworkNotFoundError.h"
#include "OVLogging.h"
#include "ServerApiOV.h"
#include "WsHelpers.h"

using mx::ws::WsEnvelope;
using mx::ws::WsSession;
namespace helpers = mx::ws::ws_helpers;
namespace model = org::openapitools::server::model;

namespace {

constexpr const char* kFirmwareSessionTopic = "server/firmware-update-session";
constexpr const char* kWorkspaceUnavailable = "Dashboard workspace storage is unavailable";

class CoreOperations : public mx::ws::IServerWsOperations {
 public:
  CoreOperations(mx::api::ServerApiOV* api, IDeviceController* devices,
                 ServerWsOV::BatchSessionSource batchSession)
      : api_(api), devices_(devices), batchSession_(std::move(batchSession)) {}

  nlohmann::json serverConfigGet() override { return core().serverConfigGet(); }
  model::SessionUserUpdate sessionUserGet() override { return core().sessionUserGet(); }
  model::MessageStatusResponse sessionUserPost(const model::SessionUserUpdate& update) override {
    return core().sessionUserPost(update);
  }
  model::ServerAuthState serverAuthStateGet() override { return core().serverAuthStateGet(); }
  model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
      const model::OfflineAccountRegistration& request) override {
    return core().serverAuthOfflineAccountPost(request);
  }
  model::OfflineSessionResponse serverAuthOfflineLoginPost(
      const model::OfflineLoginRequest& request) override {
    return core().serverAuthOfflineLoginPost(request);
  }
  model::OfflineSessionResponse serverAuthOfflineResumePost(
      const model::OfflineResumeRequest& request) override {
    return core().serverAuthOfflineResumePost(request);
  }
  model::MessageStatusResponse serverSettingsPost(
      const std::map<std::string, nlohmann::json>& patch) override {
    return core().serverSettingsPost(patch);
  }
  model::FirmwareUpdateBatchResult serverTolvexFirmwareUpdateBatchPost(
      const model::FirmwareUpdateBatchStartRequest& request) override {
    // The core only refuses; what the batch then does is the firmware session's.
    core().serverTolvexFirmwareUpdateBatchPost(request);
    return {};
  }
  model::MessageStatusResponse serverInterfacesIndexEnabledPut(
      int index, const model::NetworkInterfaceSetEnabledRequest& request) override {
    return core().serverInterfacesIndexEnabledPut(index, request);
  }
  mx::ws::FirmwareUpdateBatchSession getFirmwareUpdateBatchSession() override {
    return batchSession_ ? batchSession_() : mx::ws::FirmwareUpdateBatchSession{};
  }
  bool abortFirmwareUpdateSession(const std::string& sessionId) override {
    return devices_ && devices_->abortFirmwareUpdateSession(sessionId);
  }
  std::string sessionLogsGet() override { return core().sessionLogsGet(); }

 private:
  mx::api::ServerApiOV& core() {
    if (!api_) throw std::runtime_error("Server API unavailable");
    return *api_;
  }
  mx::api::ServerApiOV* api_;
  IDeviceController* devices_;
  ServerWsOV::BatchSessionSource batchSession_;
};

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The member when the payload is an object holding it, else the payload itself.
const nlohmann::json& wrappedOrBare(const nlohmann::json& payload, const char* member) {
  if (payload.is_object())
    if (auto it = payload.find(member); it != payload.end()) return *it;
  return payload;
}

}  // namespace

ServerWsOV::ServerWsOV(mx::api::ServerApiOV* serverApi, IDeviceController* deviceController,
                       WorkspaceLoader loader, WorkspaceSaver saver,
                       BatchSessionSource batchSession)
    : operations_(
          std::make_shared<CoreOperations>(serverApi, deviceController, std::move(batchSession))),
      loader_(std::move(loader)),
      saver_(std::move(saver)) {}

ServerWsOV::ServerWsOV(std::shared_ptr<mx::ws::IServerWsOperations> operations,
                       WorkspaceLoader loader, WorkspaceSaver saver)
    : operations_(std::move(operations)), loader_(std::move(loader)), saver_(std::move(saver)) {}

ServerWsOV::~ServerWsOV() = default;

std::string ServerWsOV::buildEvent(const std::string& op, nlohmann::json payload) {
  return mx::ws::writeEventEnvelope(op, std::move(payload));
}

nlohmann::json ServerWsOV::firmwareUpdateBatchSessionJson(
    const mx::ws::FirmwareUpdateBatchSession& session) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : session.items)
    items.push_back({{"deviceId", item.deviceId},
                     {"requestId", item.requestId},
                     {"kind", item.kind},
                     {"stage", item.stage},
                     {"phase", item.phase},
                     {"message", item.message},
                     {"firmwareFilename", item.firmwareFilename},
                     {"webFilename", item.webFilename},
                     {"progress", item.progress}});
  return {{"active", session.active},
          {"sessionId", session.sessionId},
          {"progress", session.progress},
          {"items", std::move(items)}};
}

int ServerWsOV::readInterfaceIndex(const nlohmann::json& value) {
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    if (number >= kMin && number <= kMax) return static_cast<int>(number);
  } else if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= static_cast<uint64_t>(kMax)) return value.get<int>();
  } else if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    if (truncated >= kMin && truncated <= kMax) return static_cast<int>(truncated);
  } else {
    return value.get<int>();  // the JSON library's type error
  }
  throw std::invalid_argument("index is out of range");
}

void ServerWsOV::handleEnvelope(const std::shared_ptr<WsSession>& session,
                                const WsEnvelope& envelope, mx::ws::IWsSubscriptionStore& store) {
  if (!session || !session->isOpen()) return;
  if (envelope.type == "subscribe") {
    if (!store.subscribe(envelope.op, session->id())) {
      session->send(helpers::buildError(envelope.id, envelope.op, "BAD_SUBSCRIPTION",
                                        "Invalid or excessive subscription"));
      return;
    }
    session->send(helpers::buildAck(envelope.id, envelope.op, "subscribe"));
    if (envelope.op == kFirmwareSessionTopic)
      session->send(
          buildEvent(kFirmwareSessionTopic,
                     firmwareUpdateBatchSessionJson(operations_->getFirmwareUpdateBatchSession())));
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

bool ServerWsOV::runRequest(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                            const nlohmann::json& payload) {
  const std::string& op = envelope.op;
  nlohmann::json reply;
  if (op == "server/config") {
    reply = operations_->serverConfigGet();
  } else if (op == "server/session/user/get") {
    reply = operations_->sessionUserGet();
  } else if (op == "server/session/user/post") {
    reply = operations_->sessionUserPost(
        helpers::requireField(payload, "sessionUserUpdate").get<model::SessionUserUpdate>());
  } else if (op == "server/auth/state") {
    reply = operations_->serverAuthStateGet();
  } else if (op == "server/auth/offline-account") {
    reply = operations_->serverAuthOfflineAccountPost(
        helpers::requireField(payload, "registration").get<model::OfflineAccountRegistration>());
  } else if (op == "server/auth/offline-login") {
    reply = operations_->serverAuthOfflineLoginPost(
        helpers::requireField(payload, "request").get<model::OfflineLoginRequest>());
  } else if (op == "server/auth/offline-resume") {
    reply = operations_->serverAuthOfflineResumePost(
        helpers::requireField(payload, "request").get<model::OfflineResumeRequest>());
  } else if (op == "server/settings") {
    reply = applySettingsPatch(payload);
  } else if (op == "server/dashboard/workspace/get") {
    if (!loader_) throw std::runtime_error(kWorkspaceUnavailable);
    reply = loader_();
  } else if (op == "server/dashboard/workspace/put") {
    if (!saver_) throw std::runtime_error(kWorkspaceUnavailable);
    reply = saver_(payload);
  } else if (op == "server/tolvex/firmware-update-batch") {
    reply = startFirmwareUpdateBatch(payload);
  } else if (op == "server/firmware-update-session/abort") {
    reply = abortFirmwareUpdateSession(payload);
  } else if (op == "server/interfaces/set-enabled") {
    reply = setInterfaceEnabled(session, envelope, payload);
  } else if (op == "server/session/logs") {
    // The file's name is all the client needs (it downloads the file over HTTP); the folder
    // would show where the user's writable root lies.
    reply = {{"path", std::filesystem::path(operations_->sessionLogsGet()).filename().string()}};
  } else {
    return false;
  }
  session->send(helpers::buildResponse(envelope.id, op, std::move(reply)));
  return true;
}

void ServerWsOV::request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope) {
  OVLogging::LogContext context;
  context.sessionId(session->id());
  if (!envelope.id.empty()) context.requestId(envelope.id);
  OVLogging::ScopedLogContext scope(std::move(context));
  const std::string& op = envelope.op;
  auto fail = [&](const std::string& code, const std::string& message) {
    session->send(helpers::buildError(envelope.id, op, code, message));
  };
  try {
    const nlohmann::json payload = helpers::parsePayload(envelope);
    if (runRequest(session, envelope, payload)) return;
    if (op == "server/tolvex/firmware-catalog") {
      serverTolvexFirmwareCatalogGetWs(session, envelope);
      return;
    }
    OVLOG(3)
        .requestId(envelope.id)
        .event("ws.payload.inbound")
        .metadata("op", op)
        .message("WS server: unknown operation");
    fail("UNKNOWN_OP", "Unknown server WS operation");
  } catch (const mx::auth::SessionLockedError& e) {
    fail("SESSION_LOCKED", e.what());
  } catch (const mx::auth::CodedAccountError& e) {
    fail(e.code(), e.what());
  } catch (const std::invalid_argument& e) {
    // The client's mistake; the texts name members, never their values.
    OVLOG(3)
        .requestId(envelope.id)
        .event("ws.payload.inbound")
        .metadata("op", op)
        .error(e.what())
        .message("WS server: bad payload");
    fail("BAD_PAYLOAD", e.what());
  } catch (const mx::core::NetworkNotFoundError& e) {
    fail("NOT_FOUND", e.what());
  } catch (const mx::core::DeviceNotFoundError& e) {
    fail("NOT_FOUND", e.what());
  } catch (const std::exception& e) {
    const bool auth = startsWith(op, "server/auth/");
    auto record = OVLOG(3).requestId(envelope.id).event("ws.payload.inbound").metadata("op", op);
    // A sign-in's unexpected failure may carry what the user typed: neither logged nor sent.
    if (!auth) record.error(e.what());
    record.message("WS server: internal error");
    fail("INTERNAL_ERROR", auth ? "Request failed" : e.what());
  }
}

nlohmann::json ServerWsOV::applySettingsPatch(const nlohmann::json& payload) {
  const nlohmann::json& patch = wrappedOrBare(payload, "settingsPatch");
  if (!patch.is_object()) throw std::invalid_argument("settingsPatch must be an object");
  std::map<std::string, nlohmann::json> members;
  for (auto it = patch.begin(); it != patch.end(); ++it) members.emplace(it.key(), it.value());
  return operations_->serverSettingsPost(members);
}

nlohmann::json ServerWsOV::startFirmwareUpdateBatch(const nlohmann::json& payload) {
  return operations_->serverTolvexFirmwareUpdateBatchPost(
      wrappedOrBare(payload, "firmwareUpdateBatchStartRequest")
          .get<model::FirmwareUpdateBatchStartRequest>());
}

nlohmann::json ServerWsOV::abortFirmwareUpdateSession(const nlohmann::json& payload) {
  return {{"aborted",
           operations_->abortFirmwareUpdateSession(helpers::requireString(payload, "sessionId"))}};
}

nlohmann::json ServerWsOV::setInterfaceEnabled(const std::shared_ptr<WsSession>& session,
                                               const WsEnvelope& envelope,
                                               const nlohmann::json& payload) {
  const int index = readInterfaceIndex(helpers::requireField(payload, "index"));
  const bool enabled = helpers::requireField(payload, "enabled").get<bool>();
  model::NetworkInterfaceSetEnabledRequest request;
  request.setEnabled(enabled);
  model::MessageStatusResponse response =
      operations_->serverInterfacesIndexEnabledPut(index, request);
  session->send(
      buildEvent("server/interfaces/update/completed", {{"requestId", envelope.id},
                                                        {"index", static_cast<unsigned>(index)},
                                                        {"enabled", enabled},
                                                        {"result", "success"},
                                                        {"message", response.getMessage()}}));
  return response;
}

void ServerWsOV::serverTolvexFirmwareUpdateBatchWs(
    const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
    const model::FirmwareUpdateBatchStartRequest& request) {
  constexpr const char* kOp = "server/tolvex/firmware-update-batch";
  try {
    nlohmann::json reply = operations_->serverTolvexFirmwareUpdateBatchPost(request);
    session->send(helpers::buildResponse(envelope.id, kOp, std::move(reply)));
  } catch (const std::exception& e) {
    session->send(helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", e.what()));
  } catch (...) {
    session->send(helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", "Unknown error"));
  }
}

void ServerWsOV::serverTolvexFirmwareCatalogGetWs(const std::shared_ptr<WsSession>& session,
                                                  const WsEnvelope& envelope) {
  // No catalog source exists on this server: one error frame, as for every unserved op.
  session->send(helpers::buildError(envelope.id, "server/tolvex/firmware-catalog",
                                    "NOT_IMPLEMENTED", "Firmware catalog is not available"));
}
