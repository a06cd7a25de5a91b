#pragma once

// The HTTP face of the network-wide operations: device groups, faster discovery, the RDM
// chain order and the Tolvex dictionaries. Each handler calls the core and turns its result
// and failures into replies and log records; the live document is served over WebSocket only.

#include "NetworkApi.h"

namespace mx::core {
class NetworkApiOVBase;
}

namespace mx::http {

class NetworkHttpOV : public NetworkApi {
 public:
  // The core outlives the adapter.
  explicit NetworkHttpOV(mx::core::NetworkApiOVBase& core) : core_(&core) {}
  ~NetworkHttpOV() override = default;

  void networkGroupsGroupIdDelete(const Request& request, Reply reply,
                                  std::string groupId) override;
  void networkGroupsGroupIdPost(const Request& request, Reply reply, std::string groupId,
                                org::openapitools::server::model::UpdateDeviceGroup body) override;
  void networkGroupsPost(const Request& request, Reply reply,
                         org::openapitools::server::model::CreateDeviceGroup body) override;
  void networkLiveGet(const Request& request, Reply reply) override;
  void networkTolvexEnumsGet(const Request& request, Reply reply) override;
  void networkRediscoverPost(
      const Request& request, Reply reply,
      org::openapitools::server::model::FasterDiscoveryRequest body) override;
  void networkReorderDevices(const Request& request, Reply reply,
                             org::openapitools::server::model::EditDeviceOrder body) override;
  void networkStopDiscoveryPost(const Request& request, Reply reply) override;

 private:
  mx::core::NetworkApiOVBase* core_;
};

}  // namespace mx::http
