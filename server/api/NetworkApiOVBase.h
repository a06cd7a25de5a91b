#pragma once

// The network-wide operations behind the network routes and WebSocket requests: device
// groups, faster discovery, the RDM chain order, the live document and the Tolvex
// enumeration dictionaries. Refused input throws std::invalid_argument, an unknown group or
// a missing active rig NetworkNotFoundError, an unavailable or failing store
// std::runtime_error; errors of the collaborators pass through unchanged.

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "CreateDeviceGroup.h"
#include "DeviceGroup.h"
#include "EditDeviceOrder.h"
#include "FasterDiscoveryRequest.h"
#include "LiveDataResponse.h"
#include "MessageStatusResponse.h"
#include "UpdateDeviceGroup.h"

namespace mx::core {

class NetworkApiOVBase {
 public:
  using CreateDeviceGroup = org::openapitools::server::model::CreateDeviceGroup;
  using UpdateDeviceGroup = org::openapitools::server::model::UpdateDeviceGroup;
  using DeviceGroup = org::openapitools::server::model::DeviceGroup;
  using FasterDiscoveryRequest = org::openapitools::server::model::FasterDiscoveryRequest;
  using EditDeviceOrder = org::openapitools::server::model::EditDeviceOrder;
  using MessageStatusResponse = org::openapitools::server::model::MessageStatusResponse;
  using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;
  // The cached document itself: it cannot be changed through the pointer.
  using LiveDataPtr = std::shared_ptr<const LiveDataResponse>;
  using TolvexEnums = std::map<std::string, nlohmann::json>;

  virtual ~NetworkApiOVBase() = default;

  // "Group deleted"; NetworkNotFoundError "Group not found".
  virtual MessageStatusResponse networkGroupsGroupIdDelete(const std::string& groupId) = 0;
  // "Group updated"; only the members set in the body change.
  virtual MessageStatusResponse networkGroupsGroupIdPost(const std::string& groupId,
                                                         const UpdateDeviceGroup& body) = 0;
  // The new group (the HTTP adapter answers 201).
  virtual DeviceGroup networkGroupsPost(const CreateDeviceGroup& body) = 0;
  virtual LiveDataPtr networkLiveGet() = 0;
  // Dictionary name -> its values, ordered by name.
  virtual TolvexEnums networkTolvexEnumsGet() = 0;
  // "Faster discovery started": a 40 s discovery window.
  virtual MessageStatusResponse networkRediscoverPost(const FasterDiscoveryRequest& body) = 0;
  // "Reordering successful".
  virtual MessageStatusResponse networkReorderDevices(const EditDeviceOrder& body) = 0;
  // "Faster discovery interrupted", also when no window runs.
  virtual MessageStatusResponse networkStopDiscoveryPost() = 0;
};

}  // namespace mx::core
