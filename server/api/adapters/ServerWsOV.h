#pragma once

// The WebSocket face of the server operations: subscriptions to "server/" topics (the
// firmware update session at once for its topic) and the requests for configuration, session
// user, offline sign-in, settings, dashboard workspace, interfaces and the firmware batch.
// Offline sign-in refusals keep their codes; a client's mistake answers "BAD_PAYLOAD" with a
// text that names members, never their values.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "FirmwareUpdateBatchResult.h"
#include "FirmwareUpdateBatchStartRequest.h"
#include "IWsHandler.h"
#include "MessageStatusResponse.h"
#include "NetworkInterfaceSetEnabledRequest.h"
#include "OfflineAccountRegistration.h"
#include "OfflineAccountRegistrationResponse.h"
#include "OfflineLoginRequest.h"
#include "OfflineResumeRequest.h"
#include "OfflineSessionResponse.h"
#include "ServerAuthState.h"
#include "SessionUserUpdate.h"

class IDeviceController;
namespace mx::api {
class ServerApiOV;
}

namespace mx::ws {

namespace server_model = org::openapitools::server::model;

// The firmware batch's session as subscribers of "server/firmware-update-session" see it.
struct FirmwareUpdateBatchSession {
  struct Item {
    std::string deviceId, requestId, kind, stage, phase, message, firmwareFilename, webFilename;
    int32_t progress = 0;
  };
  bool active = false;
  std::string sessionId;
  int32_t progress = 0;
  std::vector<Item> items;
};

class ServerApiWsBase {
 public:
  virtual ~ServerApiWsBase() = default;
  virtual void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                              IWsSubscriptionStore& store) = 0;
  virtual void serverTolvexFirmwareUpdateBatchWs(
      const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
      const server_model::FirmwareUpdateBatchStartRequest& request) = 0;
};

// What the adapter calls of the server core and the device pipeline; fakes in tests.
class IServerWsOperations {
 public:
  virtual ~IServerWsOperations() = default;
  virtual nlohmann::json serverConfigGet() = 0;
  virtual server_model::SessionUserUpdate sessionUserGet() = 0;
  virtual server_model::MessageStatusResponse sessionUserPost(
      const server_model::SessionUserUpdate& update) = 0;
  virtual server_model::ServerAuthState serverAuthStateGet() = 0;
  virtual server_model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
      const server_model::OfflineAccountRegistration& request) = 0;
  virtual server_model::OfflineSessionResponse serverAuthOfflineLoginPost(
      const server_model::OfflineLoginRequest& request) = 0;
  virtual server_model::OfflineSessionResponse serverAuthOfflineResumePost(
      const server_model::OfflineResumeRequest& request) = 0;
  virtual server_model::MessageStatusResponse serverSettingsPost(
      const std::map<std::string, nlohmann::json>& patch) = 0;
  virtual server_model::FirmwareUpdateBatchResult serverTolvexFirmwareUpdateBatchPost(
      const server_model::FirmwareUpdateBatchStartRequest& request) = 0;
  virtual server_model::MessageStatusResponse serverInterfacesIndexEnabledPut(
      int index, const server_model::NetworkInterfaceSetEnabledRequest& request) = 0;
  virtual FirmwareUpdateBatchSession getFirmwareUpdateBatchSession() = 0;
  virtual bool abortFirmwareUpdateSession(const std::string& sessionId) = 0;
  // The current log file's path.
  virtual std::string sessionLogsGet() = 0;
};

}  // namespace mx::ws

class ServerWsOV : public mx::ws::ServerApiWsBase, public mx::ws::IWsHandler {
 public:
  using WorkspaceLoader = std::function<nlohmann::json()>;
  using WorkspaceSaver = std::function<nlohmann::json(const nlohmann::json&)>;
  // The firmware batch's session; an inactive, empty one when not given.
  using BatchSessionSource = std::function<mx::ws::FirmwareUpdateBatchSession()>;

  // The core and the device controller outlive the adapter.
  ServerWsOV(mx::api::ServerApiOV* serverApi, IDeviceController* deviceController,
             WorkspaceLoader loader, WorkspaceSaver saver, BatchSessionSource batchSession = {});
  ServerWsOV(std::shared_ptr<mx::ws::IServerWsOperations> operations, WorkspaceLoader loader,
             WorkspaceSaver saver);
  ~ServerWsOV() override;

  void handleEnvelope(const std::shared_ptr<mx::ws::WsSession>& session,
                      const mx::ws::WsEnvelope& envelope,
                      mx::ws::IWsSubscriptionStore& store) override;
  void onSessionClosed(const std::string&) override {}
  void serverTolvexFirmwareUpdateBatchWs(
      const std::shared_ptr<mx::ws::WsSession>& session, const mx::ws::WsEnvelope& envelope,
      const mx::ws::server_model::FirmwareUpdateBatchStartRequest& request) override;
  void serverTolvexFirmwareCatalogGetWs(const std::shared_ptr<mx::ws::WsSession>& session,
                                        const mx::ws::WsEnvelope& envelope);

  static std::string buildEvent(const std::string& op, nlohmann::json payload);
  static nlohmann::json firmwareUpdateBatchSessionJson(
      const mx::ws::FirmwareUpdateBatchSession& session);
  // The interface index of a request: a JSON number truncated, or a boolean as 0 or 1;
  // std::invalid_argument when it does not fit 32 bits.
  static int readInterfaceIndex(const nlohmann::json& value);

  // The per-op functions of the request table: the parsed payload in, the reply out.
  nlohmann::json startFirmwareUpdateBatch(const nlohmann::json& payload);
  nlohmann::json abortFirmwareUpdateSession(const nlohmann::json& payload);
  nlohmann::json setInterfaceEnabled(const std::shared_ptr<mx::ws::WsSession>& session,
                                     const mx::ws::WsEnvelope& envelope,
                                     const nlohmann::json& payload);
  nlohmann::json applySettingsPatch(const nlohmann::json& payload);

 private:
  void request(const std::shared_ptr<mx::ws::WsSession>& session,
               const mx::ws::WsEnvelope& envelope);
  // False when the op is not one of the table's.
  bool runRequest(const std::shared_ptr<mx::ws::WsSession>& session,
                  const mx::ws::WsEnvelope& envelope, const nlohmann::json& payload);

  std::shared_ptr<mx::ws::IServerWsOperations> operations_;
  WorkspaceLoader loader_;
  WorkspaceSaver saver_;
};
