#include "DeviceApi.h"

#include <nlohmann/json.hpp>

namespace mx::http {

namespace model = org::openapitools::server::model;
using core::Method;
using detail::pathText;
using detail::withBody;

namespace {
void notImplemented(const core::Reply& reply) { reply(core::Response{501}); }

std::string deviceIdOf(const core::Request& request) { return pathText(request, "deviceId"); }

// The handlers that take the device id alone.
template <void (DeviceApi::*Handler)(const core::Request&, core::Reply, std::string)>
void bindDeviceId(DeviceApi& api, const core::Request& request, core::Reply reply) {
  (api.*Handler)(request, std::move(reply), deviceIdOf(request));
}

// The handlers that take the device id and a body model.
template <class Model,
          void (DeviceApi::*Handler)(const core::Request&, core::Reply, std::string, Model)>
void bindDeviceIdAndBody(DeviceApi& api, const core::Request& request, core::Reply reply) {
  withBody<Model>(request, reply, [&](Model body) {
    (api.*Handler)(request, reply, deviceIdOf(request), std::move(body));
  });
}

void bindIdentify(DeviceApi& api, const core::Request& request, core::Reply reply) {
  api.deviceDeviceIdIdentifyStatusPost(request, std::move(reply), deviceIdOf(request),
                                       pathText(request, "status"));
}
}  // namespace

const std::vector<RouteRow<DeviceApi>>& DeviceApi::routeTable() {
  static const std::vector<RouteRow<DeviceApi>> rows = {
      {Method::Get, "/api/device/{deviceId}/activity-logs",
       "DeviceApi::deviceDeviceIdActivityLogsGet",
       bindDeviceId<&DeviceApi::deviceDeviceIdActivityLogsGet>},
      {Method::Post, "/api/device/{deviceId}/artnet-port",
       "DeviceApi::deviceDeviceIdArtnetPortPost",
       bindDeviceIdAndBody<model::ArtNetPortUpdate, &DeviceApi::deviceDeviceIdArtnetPortPost>},
      {Method::Get, "/api/device/{deviceId}/cues", "DeviceApi::deviceDeviceIdCuesGet",
       bindDeviceId<&DeviceApi::deviceDeviceIdCuesGet>},
      {Method::Get, "/api/device/{deviceId}/details", "DeviceApi::deviceDeviceIdDetailsGet",
       bindDeviceId<&DeviceApi::deviceDeviceIdDetailsGet>},
      {Method::Post, "/api/device/{deviceId}/device-name",
       "DeviceApi::deviceDeviceIdDeviceNamePost",
       bindDeviceIdAndBody<model::UpdateDeviceNameRequest,
                           &DeviceApi::deviceDeviceIdDeviceNamePost>},
      {Method::Post, "/api/device/{deviceId}/dmx-personality",
       "DeviceApi::deviceDeviceIdDmxPersonalityPost",
       bindDeviceIdAndBody<model::UpdateDmxPersonalityRequest,
                           &DeviceApi::deviceDeviceIdDmxPersonalityPost>},
      {Method::Post, "/api/device/{deviceId}/dmx-start-address",
       "DeviceApi::deviceDeviceIdDmxStartAddressPost",
       bindDeviceIdAndBody<model::UpdateDmxStartAddressRequest,
                           &DeviceApi::deviceDeviceIdDmxStartAddressPost>},
      {Method::Post, "/api/device/{deviceId}/factoryReset",
       "DeviceApi::deviceDeviceIdFactoryResetPost",
       bindDeviceId<&DeviceApi::deviceDeviceIdFactoryResetPost>},
      {Method::Post, "/api/device/{deviceId}/firmware-update",
       "DeviceApi::deviceDeviceIdFirmwareUpdatePost",
       bindDeviceId<&DeviceApi::deviceDeviceIdFirmwareUpdatePost>},
      {Method::Get, "/api/device/{deviceId}", "DeviceApi::deviceDeviceIdGet",
       bindDeviceId<&DeviceApi::deviceDeviceIdGet>},
      {Method::Post, "/api/device/{deviceId}/identify/{status}",
       "DeviceApi::deviceDeviceIdIdentifyStatusPost", bindIdentify},
      {Method::Post, "/api/device/{deviceId}/ip-config", "DeviceApi::deviceDeviceIdIpConfigPost",
       bindDeviceIdAndBody<model::DeviceDeviceIdIpConfigPost_request,
                           &DeviceApi::deviceDeviceIdIpConfigPost>},
      {Method::Post, "/api/device/{deviceId}/tolvex", "DeviceApi::deviceDeviceIdTolvexPost",
       bindDeviceIdAndBody<model::UpdateTolvexProperty, &DeviceApi::deviceDeviceIdTolvexPost>},
      {Method::Post, "/api/device/{deviceId}/reboot", "DeviceApi::deviceDeviceIdRebootPost",
       bindDeviceId<&DeviceApi::deviceDeviceIdRebootPost>},
  };
  return rows;
}

void DeviceApi::initPathRouting(core::Router& router, std::shared_ptr<DeviceApi> api) {
  registerRoutes(router, routeTable(), std::move(api));
}

void DeviceApi::deviceDeviceIdActivityLogsGet(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdArtnetPortPost(const Request&, Reply reply, std::string,
                                             model::ArtNetPortUpdate) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdCuesGet(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdDetailsGet(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdDeviceNamePost(const Request&, Reply reply, std::string,
                                             model::UpdateDeviceNameRequest) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdDmxPersonalityPost(const Request&, Reply reply, std::string,
                                                 model::UpdateDmxPersonalityRequest) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdDmxStartAddressPost(const Request&, Reply reply, std::string,
                                                  model::UpdateDmxStartAddressRequest) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdFactoryResetPost(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdFirmwareUpdatePost(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdGet(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdIdentifyStatusPost(const Request&, Reply reply, std::string,
                                                 std::string) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdIpConfigPost(const Request&, Reply reply, std::string,
                                           model::DeviceDeviceIdIpConfigPost_request) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdTolvexPost(const Request&, Reply reply, std::string,
                                         model::UpdateTolvexProperty) {
  notImplemented(reply);
}
void DeviceApi::deviceDeviceIdRebootPost(const Request&, Reply reply, std::string) {
  notImplemented(reply);
}

}  // namespace mx::http
