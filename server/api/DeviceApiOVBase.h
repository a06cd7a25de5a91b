#pragma once

// The device operations behind the device routes and WebSocket requests. Each takes the device
// id of the route as text, unparsed. The changing operations answer every refusal as a reply
// whose status is the HTTP status; they never throw for a refusal. The reads and uploads take
// their places among these as they are added. The reads throw std::invalid_argument for an id
// that is no UUID and DeviceNotFoundError for one that names no device.

#include <string>
#include <vector>

#include "ActivityLogEntry.h"
#include "ArtNetPortUpdate.h"
#include "CommandResponse.h"
#include "Device.h"
#include "DeviceDetails.h"
#include "DeviceDeviceIdIpConfigPost_request.h"
#include "UpdateDeviceNameRequest.h"
#include "UpdateDmxPersonalityRequest.h"
#include "UpdateDmxStartAddressRequest.h"
#include "UpdateTolvexProperty.h"
#include "_device__deviceId__cues_get_200_response.h"

namespace mx::core {

class DeviceApiOVBase {
 public:
  using CommandResponse = org::openapitools::server::model::CommandResponse;
  using ActivityLogEntry = org::openapitools::server::model::ActivityLogEntry;
  using CuesResponse = org::openapitools::server::model::_device__deviceId__cues_get_200_response;
  using DeviceDetails = org::openapitools::server::model::DeviceDetails;
  using Device = org::openapitools::server::model::Device;

  virtual ~DeviceApiOVBase() = default;
  virtual std::vector<ActivityLogEntry> deviceDeviceIdActivityLogsGet(
      const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdArtnetPortPost(
      const std::string& deviceId,
      const org::openapitools::server::model::ArtNetPortUpdate& request) = 0;
  virtual CuesResponse deviceDeviceIdCuesGet(const std::string& deviceId) = 0;
  virtual DeviceDetails deviceDeviceIdDetailsGet(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdDeviceNamePost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateDeviceNameRequest& request) = 0;
  virtual CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateDmxPersonalityRequest& request) = 0;
  virtual CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateDmxStartAddressRequest& request) = 0;
  virtual CommandResponse deviceDeviceIdFactoryResetPost(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string& deviceId) = 0;
  virtual Device deviceDeviceIdGet(const std::string& deviceId) = 0;
  virtual CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string& deviceId,
                                                           const std::string& status) = 0;
  virtual CommandResponse deviceDeviceIdIpConfigPost(
      const std::string& deviceId,
      const org::openapitools::server::model::DeviceDeviceIdIpConfigPost_request& request) = 0;
  virtual CommandResponse deviceDeviceIdTolvexPost(
      const std::string& deviceId,
      const org::openapitools::server::model::UpdateTolvexProperty& request) = 0;
  virtual CommandResponse deviceDeviceIdRebootPost(const std::string& deviceId) = 0;
};

}  // namespace mx::core
