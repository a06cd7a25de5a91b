#include "NetworkApi.h"

#include <nlohmann/json.hpp>

namespace mx::http {

namespace model = org::openapitools::server::model;
using core::Method;
using detail::pathText;
using detail::withBody;

namespace {
void notImplemented(const core::Reply& reply) { reply(core::Response{501}); }

template <void (NetworkApi::*Handler)(const core::Request&, core::Reply)>
void bindNothing(NetworkApi& api, const core::Request& request, core::Reply reply) {
  (api.*Handler)(request, std::move(reply));
}

template <class Model, void (NetworkApi::*Handler)(const core::Request&, core::Reply, Model)>
void bindBody(NetworkApi& api, const core::Request& request, core::Reply reply) {
  withBody<Model>(request, reply,
                  [&](Model body) { (api.*Handler)(request, reply, std::move(body)); });
}

void bindGroupDelete(NetworkApi& api, const core::Request& request, core::Reply reply) {
  api.networkGroupsGroupIdDelete(request, std::move(reply), pathText(request, "groupId"));
}

void bindGroupUpdate(NetworkApi& api, const core::Request& request, core::Reply reply) {
  withBody<model::UpdateDeviceGroup>(request, reply, [&](model::UpdateDeviceGroup body) {
    api.networkGroupsGroupIdPost(request, reply, pathText(request, "groupId"), std::move(body));
  });
}
}  // namespace

const std::vector<RouteRow<NetworkApi>>& NetworkApi::routeTable() {
  static const std::vector<RouteRow<NetworkApi>> rows = {
      {Method::Delete, "/api/network/groups/{groupId}", "NetworkApi::networkGroupsGroupIdDelete",
       bindGroupDelete},
      {Method::Post, "/api/network/groups/{groupId}", "NetworkApi::networkGroupsGroupIdPost",
       bindGroupUpdate},
      {Method::Post, "/api/network/groups", "NetworkApi::networkGroupsPost",
       bindBody<model::CreateDeviceGroup, &NetworkApi::networkGroupsPost>},
      {Method::Get, "/api/network/live", "NetworkApi::networkLiveGet",
       bindNothing<&NetworkApi::networkLiveGet>},
      {Method::Get, "/api/network/tolvex-enums", "NetworkApi::networkTolvexEnumsGet",
       bindNothing<&NetworkApi::networkTolvexEnumsGet>},
      {Method::Post, "/api/network/rediscover", "NetworkApi::networkRediscoverPost",
       bindBody<model::FasterDiscoveryRequest, &NetworkApi::networkRediscoverPost>},
      {Method::Post, "/api/network/reorder", "NetworkApi::networkReorderDevices",
       bindBody<model::EditDeviceOrder, &NetworkApi::networkReorderDevices>},
      {Method::Post, "/api/network/stop-discovery", "NetworkApi::networkStopDiscoveryPost",
       bindNothing<&NetworkApi::networkStopDiscoveryPost>},
  };
  return rows;
}

void NetworkApi::initPathRouting(core::Router& router, std::shared_ptr<NetworkApi> api) {
  registerRoutes(router, routeTable(), std::move(api));
}

void NetworkApi::networkGroupsGroupIdDelete(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void NetworkApi::networkGroupsGroupIdPost(const Request&, Reply reply, std::string,
                                          model::UpdateDeviceGroup) {
  notImplemented(reply);
}
void NetworkApi::networkGroupsPost(const Request&, Reply reply, model::CreateDeviceGroup) {
  notImplemented(reply);
}
void NetworkApi::networkLiveGet(const Request&, Reply reply) { notImplemented(reply); }
void NetworkApi::networkTolvexEnumsGet(const Request&, Reply reply) { notImplemented(reply); }
void NetworkApi::networkRediscoverPost(const Request&, Reply reply, model::FasterDiscoveryRequest) {
  notImplemented(reply);
}
void NetworkApi::networkReorderDevices(const Request&, Reply reply, model::EditDeviceOrder) {
  notImplemented(reply);
}
void NetworkApi::networkStopDiscoveryPost(const Request&, Reply reply) { notImplemented(reply); }

}  // namespace mx::http
