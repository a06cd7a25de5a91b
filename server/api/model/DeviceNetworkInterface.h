#pragma once

// One network interface a device reports (E1.37-2).

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_NETWORK_INTERFACE_MEMBERS(required, optional) \
  required(int32_t, InterfaceId, interfaceId) \
  required(std::string, InterfaceType, interfaceType) \
  optional(std::string, Label, label) \
  optional(std::string, MacAddress, macAddress) \
  optional(std::string, IpAddress, ipAddress) \
  optional(std::string, SubnetMask, subnetMask) \
  optional(std::string, Gateway, gateway) \
  required(std::string, IpConfig, ipConfig)
// clang-format on

class DeviceNetworkInterface {
 public:
  DeviceNetworkInterface() = default;
  MX_MODEL_RECORD(DeviceNetworkInterface, MX_DEVICE_NETWORK_INTERFACE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(DeviceNetworkInterface)

}  // namespace org::openapitools::server::model
