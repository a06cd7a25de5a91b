#pragma once

// The server routes under "/api/server"; 501 until an adapter overrides a handler.

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ControllerRoutes.h"
#include "FirmwareUpdateBatchStartRequest.h"
#include "NetworkInterfaceSetEnabledRequest.h"
#include "OfflineAccountRegistration.h"
#include "OfflineLoginRequest.h"
#include "OfflineResumeRequest.h"
#include "SessionUserUpdate.h"

namespace mx::http {

class ServerApi {
 public:
  using Request = core::Request;
  using Reply = core::Reply;
  using Settings = std::map<std::string, nlohmann::json>;

  virtual ~ServerApi() = default;

  static const std::vector<RouteRow<ServerApi>>& routeTable();
  static void initPathRouting(core::Router& router, std::shared_ptr<ServerApi> api);

  virtual void serverAuthOfflineAccountPost(
      const Request& request, Reply reply,
      org::openapitools::server::model::OfflineAccountRegistration body);
  virtual void serverAuthOfflineLoginPost(
      const Request& request, Reply reply,
      org::openapitools::server::model::OfflineLoginRequest body);
  virtual void serverAuthOfflineResumePost(
      const Request& request, Reply reply,
      org::openapitools::server::model::OfflineResumeRequest body);
  virtual void serverAuthStateGet(const Request& request, Reply reply);
  virtual void serverConfigGet(const Request& request, Reply reply);
  virtual void serverInterfacesIndexEnabledPut(
      const Request& request, Reply reply, int index,
      org::openapitools::server::model::NetworkInterfaceSetEnabledRequest body);
  virtual void serverTolvexFirmwareUpdateBatchPost(
      const Request& request, Reply reply,
      org::openapitools::server::model::FirmwareUpdateBatchStartRequest body);
  virtual void serverSettingsPost(const Request& request, Reply reply, Settings body);
  virtual void sessionLogsGet(const Request& request, Reply reply);
  virtual void sessionUserGet(const Request& request, Reply reply);
  virtual void sessionUserPost(const Request& request, Reply reply,
                               org::openapitools::server::model::SessionUserUpdate body);
};

}  // namespace mx::http
