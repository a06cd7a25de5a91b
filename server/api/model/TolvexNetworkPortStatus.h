#pragma once

// The link and power-over-Ethernet status of one switch port, as the node reports it.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_NETWORK_PORT_STATUS_MEMBERS(required, optional) \
  required(int32_t, GtNetPortEn, gtNetPortEn) \
  required(int32_t, GtNetPortRate, gtNetPortRate) \
  required(int32_t, GtNetPortDuplex, gtNetPortDuplex) \
  required(int32_t, GtNetPseEn, gtNetPseEn) \
  required(int32_t, GtNetPseMode, gtNetPseMode) \
  required(std::string, GtNetPseAllowWatts, gtNetPseAllowWatts) \
  required(std::string, GtNetPseWatts, gtNetPseWatts)
// clang-format on

class TolvexNetworkPortStatus {
 public:
  TolvexNetworkPortStatus() = default;
  MX_MODEL_RECORD(TolvexNetworkPortStatus, MX_TOLVEX_NETWORK_PORT_STATUS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexNetworkPortStatus)

}  // namespace org::openapitools::server::model
