#pragma once

// One network interface of the computer the server runs on, as the network-link manager reports
// it, with the number of devices the last view refresh found heard on it.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_HOST_NETWORK_INTERFACE_MEMBERS(required, optional) \
  required(int32_t, Index, index) \
  required(std::string, Name, name) \
  required(std::string, MacAddress, macAddress) \
  required(std::string, Ipv4Address, ipv4Address) \
  required(std::string, Ipv6Address, ipv6Address) \
  required(std::string, Ipv4NetMask, ipv4NetMask) \
  required(std::string, Ipv6NetMask, ipv6NetMask) \
  required(std::string, Ipv4Gateway, ipv4Gateway) \
  required(std::string, Ipv6Gateway, ipv6Gateway) \
  required(bool, IsEnabled, isEnabled) \
  required(double, DevicesFound, devicesFound)
// clang-format on

class HostNetworkInterface {
 public:
  HostNetworkInterface() = default;
  MX_MODEL_RECORD(HostNetworkInterface, MX_HOST_NETWORK_INTERFACE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(HostNetworkInterface)

}  // namespace org::openapitools::server::model
