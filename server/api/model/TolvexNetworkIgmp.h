#pragma once

// The IGMP settings of a Tolvex network switch.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_NETWORK_IGMP_MEMBERS(required, optional) \
  optional(int32_t, PtNetIgmpAutoConfig, ptNetIgmpAutoConfig) \
  required(int32_t, PtNetQueryInterval, ptNetQueryInterval) \
  required(int32_t, PtNetQueryMaxResponse, ptNetQueryMaxResponse) \
  required(int32_t, PtNetQueryLastInterval, ptNetQueryLastInterval) \
  required(int32_t, PtNetQueryLastCount, ptNetQueryLastCount) \
  required(int32_t, PtNetQueryVersion, ptNetQueryVersion) \
  required(std::string, PtNetQueryIP, ptNetQueryIP) \
  required(int32_t, PtNetIgmpSuppressEn, ptNetIgmpSuppressEn)
// clang-format on

class TolvexNetworkIgmp {
 public:
  TolvexNetworkIgmp() = default;
  MX_MODEL_RECORD(TolvexNetworkIgmp, MX_TOLVEX_NETWORK_IGMP_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexNetworkIgmp)

}  // namespace org::openapitools::server::model
