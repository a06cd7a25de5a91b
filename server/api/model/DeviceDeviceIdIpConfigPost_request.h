#pragma once

// Request body of a device's IP configuration change: the mode and, optionally, the transport
// and the static address, mask and gateway.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_DEVICE_ID_IP_CONFIG_POST_REQUEST_MEMBERS(required, optional) \
  required(std::string, IpMode, ipMode) \
  optional(std::string, Transport, transport) \
  optional(std::string, IpAddress, ipAddress) \
  optional(std::string, SubnetMask, subnetMask) \
  optional(std::string, Gateway, gateway)
// clang-format on

class DeviceDeviceIdIpConfigPost_request {
 public:
  DeviceDeviceIdIpConfigPost_request() = default;
  MX_MODEL_READ_RECORD(DeviceDeviceIdIpConfigPost_request,
                       MX_DEVICE_DEVICE_ID_IP_CONFIG_POST_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(DeviceDeviceIdIpConfigPost_request)

}  // namespace org::openapitools::server::model
