/*
 * Declares the HTTP handlers of the device routes, for an adapter to override. Each handler gets
 * the request, the reply, the device id as unparsed text and, where the operation needs one, a
 * body already held in its model type. Handlers return nothing, so an answer leaves through the
 * reply object. The route rows are typed on this class, and the routing setup shares ownership of
 * the adapter it is given.
 */
#pragma once

// The device routes under "/api/device". Every handler answers 501 until an adapter overrides
// it; the adapter instance handed to initPathRouting is the one whose handlers run.

#include <memory>
#include <string>
#include <vector>

#include "ArtNetPortUpdate.h"
#include "ControllerRoutes.h"
#include "DeviceDeviceIdIpConfigPost_request.h"
#include "UpdateDeviceNameRequest.h"
#include "UpdateDmxPersonalityRequest.h"
#include "UpdateDmxStartAddressRequest.h"
#include "UpdateTolvexProperty.h"

namespace mx::http {

class DeviceApi {
 public:
  using Request = core::Request;
  using Reply = core::Reply;

  // Virtual, so deleting an adapter through a DeviceApi pointer runs the adapter's own destructor.
  virtual ~DeviceApi() = default;

  // Static and const: the rows belong to no adapter instance, and callers can read but not change
  // them.
  static const std::vector<RouteRow<DeviceApi>>& routeTable();
  static void initPathRouting(core::Router& router, std::shared_ptr<DeviceApi> api);

  virtual void deviceDeviceIdActivityLogsGet(const Request& request, Reply reply,
                                             std::string deviceId);
  virtual void deviceDeviceIdArtnetPortPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::ArtNetPortUpdate body);
  virtual void deviceDeviceIdCuesGet(const Request& request, Reply reply, std::string deviceId);
  virtual void deviceDeviceIdDetailsGet(const Request& request, Reply reply, std::string deviceId);
  virtual void deviceDeviceIdDeviceNamePost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateDeviceNameRequest body);
  virtual void deviceDeviceIdDmxPersonalityPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateDmxPersonalityRequest body);
  virtual void deviceDeviceIdDmxStartAddressPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateDmxStartAddressRequest body);
  virtual void deviceDeviceIdFactoryResetPost(const Request& request, Reply reply,
                                              std::string deviceId);
  virtual void deviceDeviceIdFirmwareUpdatePost(const Request& request, Reply reply,
                                                std::string deviceId);
  virtual void deviceDeviceIdGet(const Request& request, Reply reply, std::string deviceId);
  // The status is plain text like the id, so the override has to interpret it.
  virtual void deviceDeviceIdIdentifyStatusPost(const Request& request, Reply reply,
                                                std::string deviceId, std::string status);
  virtual void deviceDeviceIdIpConfigPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request body);
  // One body type covers a whole family of changes; which of its members are set tells them apart.
  virtual void deviceDeviceIdTolvexPost(
      const Request& request, Reply reply, std::string deviceId,
      org::openapitools::server::model::UpdateTolvexProperty body);
  virtual void deviceDeviceIdRebootPost(const Request& request, Reply reply, std::string deviceId);
};

}  // namespace mx::http
