#pragma once

// One VLAN of a Tolvex network switch with its DHCP server and IGMP switches, under the node's own
// page keys.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_NETWORK_VLAN_MEMBERS(required, optional) \
  optional(int32_t, Idx, idx) \
  required(int32_t, PtNetVlanId, ptNetVlanId) \
  required(std::string, PtNetVlanName, ptNetVlanName) \
  required(int32_t, PtNetVlanColor, ptNetVlanColor) \
  required(int32_t, PtNetDhcpServerEn, ptNetDhcpServerEn) \
  required(std::string, PtNetDhcpStartIP, ptNetDhcpStartIP) \
  required(std::string, PtNetDhcpEndIP, ptNetDhcpEndIP) \
  required(std::string, PtNetDhcpSubMask, ptNetDhcpSubMask) \
  required(std::string, PtNetDhcpGateWay, ptNetDhcpGateWay) \
  required(int32_t, PtNetIgmpQueryEn, ptNetIgmpQueryEn) \
  required(int32_t, PtNetIgmpSnoopEn, ptNetIgmpSnoopEn)
// clang-format on

class TolvexNetworkVlan {
 public:
  TolvexNetworkVlan() = default;
  MX_MODEL_RECORD(TolvexNetworkVlan, MX_TOLVEX_NETWORK_VLAN_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexNetworkVlan)

}  // namespace org::openapitools::server::model
