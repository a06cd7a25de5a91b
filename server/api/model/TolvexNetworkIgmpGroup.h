#pragma once

// One IGMP group a Tolvex network switch knows.

#include <cstdint>
#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_NETWORK_IGMP_GROUP_MEMBERS(required, optional) \
  required(std::string, GtGroupIp, gtGroupIp) \
  required(int32_t, GtGroupVID, gtGroupVID) \
  required(int32_t, GtGroupPort, gtGroupPort) \
  optional(std::vector<int32_t>, GtGroupPorts, gtGroupPorts)
// clang-format on

class TolvexNetworkIgmpGroup {
 public:
  TolvexNetworkIgmpGroup() = default;
  MX_MODEL_RECORD(TolvexNetworkIgmpGroup, MX_TOLVEX_NETWORK_IGMP_GROUP_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexNetworkIgmpGroup)

}  // namespace org::openapitools::server::model
