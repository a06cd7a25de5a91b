#pragma once

// The settings of one port of a Tolvex network switch.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_NETWORK_PORT_MEMBERS(required, optional) \
  required(int32_t, PtNetPortActive, ptNetPortActive) \
  required(std::string, PtNetPortName, ptNetPortName) \
  required(int32_t, PtNetPortRate, ptNetPortRate) \
  required(int32_t, PtNetPortDuplex, ptNetPortDuplex) \
  required(int32_t, PtNetVlanTag, ptNetVlanTag) \
  required(int32_t, PtNetPseSupply, ptNetPseSupply) \
  required(int32_t, PtNetPseMode, ptNetPseMode) \
  required(int32_t, PtNetPseMaxWatt, ptNetPseMaxWatt)
// clang-format on

class TolvexNetworkPort {
 public:
  TolvexNetworkPort() = default;
  MX_MODEL_RECORD(TolvexNetworkPort, MX_TOLVEX_NETWORK_PORT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexNetworkPort)

}  // namespace org::openapitools::server::model
