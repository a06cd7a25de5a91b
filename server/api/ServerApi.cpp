#include "ServerApi.h"

#include <nlohmann/json.hpp>

namespace mx::http {

namespace model = org::openapitools::server::model;
using core::Method;
using detail::withBody;

namespace {
void notImplemented(const core::Reply& reply) { reply(core::Response{501}); }

template <void (ServerApi::*Handler)(const core::Request&, core::Reply)>
void bindNothing(ServerApi& api, const core::Request& request, core::Reply reply) {
  (api.*Handler)(request, std::move(reply));
}

template <class Model, void (ServerApi::*Handler)(const core::Request&, core::Reply, Model)>
void bindBody(ServerApi& api, const core::Request& request, core::Reply reply) {
  withBody<Model>(request, reply,
                  [&](Model body) { (api.*Handler)(request, reply, std::move(body)); });
}

// An interface is switched on or off only by an "enabled" that was sent: an empty body is
// read as {} and refused for the missing member.
void bindInterfaceEnabled(ServerApi& api, const core::Request& request, core::Reply reply) {
  auto index = pathIndexParam(request, "index");
  if (!index) {
    response::msg(reply, 400, std::string(kIndexError));
    return;
  }
  withBody<model::NetworkInterfaceSetEnabledRequest>(
      request, reply,
      [&](model::NetworkInterfaceSetEnabledRequest body) {
        api.serverInterfacesIndexEnabledPut(request, reply, *index, std::move(body));
      },
      EmptyBody::ReadAsObject);
}

// Over HTTP the batch route only answers 501; its body is never read, so no body is refused.
void bindFirmwareBatch(ServerApi& api, const core::Request& request, core::Reply reply) {
  api.serverTolvexFirmwareUpdateBatchPost(request, std::move(reply), {});
}

void bindSettings(ServerApi& api, const core::Request& request, core::Reply reply) {
  auto bound = bindJsonMembers(request);
  if (!bound) {
    response::msg(reply, 400, bound.error);
    return;
  }
  api.serverSettingsPost(request, std::move(reply), std::move(*bound.value));
}
}  // namespace

const std::vector<RouteRow<ServerApi>>& ServerApi::routeTable() {
  static const std::vector<RouteRow<ServerApi>> rows = {
      {Method::Post, "/api/server/auth/offline-account", "ServerApi::serverAuthOfflineAccountPost",
       bindBody<model::OfflineAccountRegistration, &ServerApi::serverAuthOfflineAccountPost>},
      {Method::Post, "/api/server/auth/offline-login", "ServerApi::serverAuthOfflineLoginPost",
       bindBody<model::OfflineLoginRequest, &ServerApi::serverAuthOfflineLoginPost>},
      {Method::Post, "/api/server/auth/offline-resume", "ServerApi::serverAuthOfflineResumePost",
       bindBody<model::OfflineResumeRequest, &ServerApi::serverAuthOfflineResumePost>},
      {Method::Get, "/api/server/auth/state", "ServerApi::serverAuthStateGet",
       bindNothing<&ServerApi::serverAuthStateGet>},
      {Method::Get, "/api/server/config", "ServerApi::serverConfigGet",
       bindNothing<&ServerApi::serverConfigGet>},
      {Method::Put, "/api/server/interfaces/{index}/enabled",
       "ServerApi::serverInterfacesIndexEnabledPut", bindInterfaceEnabled},
      {Method::Post, "/api/server/tolvex/firmware-update-batch",
       "ServerApi::serverTolvexFirmwareUpdateBatchPost", bindFirmwareBatch},
      {Method::Post, "/api/server/settings", "ServerApi::serverSettingsPost", bindSettings},
      {Method::Get, "/api/server/session/logs", "ServerApi::sessionLogsGet",
       bindNothing<&ServerApi::sessionLogsGet>},
      {Method::Get, "/api/server/session/user", "ServerApi::sessionUserGet",
       bindNothing<&ServerApi::sessionUserGet>},
      {Method::Post, "/api/server/session/user", "ServerApi::sessionUserPost",
       bindBody<model::SessionUserUpdate, &ServerApi::sessionUserPost>},
  };
  return rows;
}

void ServerApi::initPathRouting(core::Router& router, std::shared_ptr<ServerApi> api) {
  registerRoutes(router, routeTable(), std::move(api));
}

void ServerApi::serverAuthOfflineAccountPost(const Request&, Reply reply,
                                             model::OfflineAccountRegistration) {
  notImplemented(reply);
}
void ServerApi::serverAuthOfflineLoginPost(const Request&, Reply reply,
                                           model::OfflineLoginRequest) {
  notImplemented(reply);
}
void ServerApi::serverAuthOfflineResumePost(const Request&, Reply reply,
                                            model::OfflineResumeRequest) {
  notImplemented(reply);
}
void ServerApi::serverAuthStateGet(const Request&, Reply reply) { notImplemented(reply); }
void ServerApi::serverConfigGet(const Request&, Reply reply) { notImplemented(reply); }
void ServerApi::serverInterfacesIndexEnabledPut(const Request&, Reply reply, int,
                                                model::NetworkInterfaceSetEnabledRequest) {
  notImplemented(reply);
}
void ServerApi::serverTolvexFirmwareUpdateBatchPost(const Request&, Reply reply,
                                                    model::FirmwareUpdateBatchStartRequest) {
  notImplemented(reply);
}
void ServerApi::serverSettingsPost(const Request&, Reply reply, Settings) { notImplemented(reply); }
void ServerApi::sessionLogsGet(const Request&, Reply reply) { notImplemented(reply); }
void ServerApi::sessionUserGet(const Request&, Reply reply) { notImplemented(reply); }
void ServerApi::sessionUserPost(const Request&, Reply reply, model::SessionUserUpdate) {
  notImplemented(reply);
}

}  // namespace mx::http
