#pragma once

// The QoS mode of a Tolvex network switch ("qosMode" list).

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_NETWORK_QOS_MEMBERS(required, optional) \
  required(int32_t, PtNetQosMode, ptNetQosMode)
// clang-format on

class TolvexNetworkQoS {
 public:
  TolvexNetworkQoS() = default;
  MX_MODEL_RECORD(TolvexNetworkQoS, MX_TOLVEX_NETWORK_QOS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexNetworkQoS)

}  // namespace org::openapitools::server::model
