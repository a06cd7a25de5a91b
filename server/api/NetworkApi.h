#pragma once

// The network routes under "/api/network"; 501 until an adapter overrides a handler.

#include <memory>
#include <string>
#include <vector>

#include "ControllerRoutes.h"
#include "CreateDeviceGroup.h"
#include "EditDeviceOrder.h"
#include "FasterDiscoveryRequest.h"
#include "UpdateDeviceGroup.h"

namespace mx::http {

class NetworkApi {
 public:
  using Request = core::Request;
  using Reply = core::Reply;

  virtual ~NetworkApi() = default;

  static const std::vector<RouteRow<NetworkApi>>& routeTable();
  static void initPathRouting(core::Router& router, std::shared_ptr<NetworkApi> api);

  virtual void networkGroupsGroupIdDelete(const Request& request, Reply reply, std::string groupId);
  virtual void networkGroupsGroupIdPost(const Request& request, Reply reply, std::string groupId,
                                        org::openapitools::server::model::UpdateDeviceGroup body);
  virtual void networkGroupsPost(const Request& request, Reply reply,
                                 org::openapitools::server::model::CreateDeviceGroup body);
  virtual void networkLiveGet(const Request& request, Reply reply);
  virtual void networkTolvexEnumsGet(const Request& request, Reply reply);
  virtual void networkRediscoverPost(const Request& request, Reply reply,
                                     org::openapitools::server::model::FasterDiscoveryRequest body);
  virtual void networkReorderDevices(const Request& request, Reply reply,
                                     org::openapitools::server::model::EditDeviceOrder body);
  virtual void networkStopDiscoveryPost(const Request& request, Reply reply);
};

}  // namespace mx::http
