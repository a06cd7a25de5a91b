#pragma once

// The switch configuration of the network switch model: QoS, VLANs, ports, IGMP settings, groups
// and defaults, and port status; only the parts the node reported are set.

#include <vector>

#include "ModelSupport.h"
#include "TolvexNetworkIgmp.h"
#include "TolvexNetworkIgmpGroup.h"
#include "TolvexNetworkPort.h"
#include "TolvexNetworkPortStatus.h"
#include "TolvexNetworkQoS.h"
#include "TolvexNetworkVlan.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_ZR9_NETWORK_CONFIG_MEMBERS(required, optional) \
  optional(TolvexNetworkQoS, QosConfig, qosConfig) \
  optional(std::vector<TolvexNetworkVlan>, VlanConfigs, vlanConfigs) \
  optional(std::vector<TolvexNetworkPort>, Ports, ports) \
  optional(TolvexNetworkIgmp, IgmpConfig, igmpConfig) \
  optional(std::vector<TolvexNetworkIgmpGroup>, IgmpGroups, igmpGroups) \
  optional(TolvexNetworkIgmp, IgmpDefaultConfig, igmpDefaultConfig) \
  optional(std::vector<TolvexNetworkPortStatus>, PortStatus, portStatus)
// clang-format on

class TolvexZR9NetworkConfig {
 public:
  TolvexZR9NetworkConfig() = default;
  MX_MODEL_RECORD(TolvexZR9NetworkConfig, MX_TOLVEX_ZR9_NETWORK_CONFIG_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexZR9NetworkConfig)

}  // namespace org::openapitools::server::model
