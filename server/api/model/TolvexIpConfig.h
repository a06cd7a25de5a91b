#pragma once

// The IP configuration of a Tolvex node.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_IP_CONFIG_MEMBERS(required, optional) \
  optional(std::string, IpAddress, ipAddress) \
  optional(std::string, SubnetMask, subnetMask) \
  optional(std::string, Gateway, gateway) \
  optional(bool, IsDhcp, isDhcp)
// clang-format on

class TolvexIpConfig {
 public:
  TolvexIpConfig() = default;
  MX_MODEL_RECORD(TolvexIpConfig, MX_TOLVEX_IP_CONFIG_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexIpConfig)

}  // namespace org::openapitools::server::model
