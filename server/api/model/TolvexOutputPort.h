#pragma once

// One output port of a Tolvex node.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_OUTPUT_PORT_MEMBERS(required, optional) \
  optional(int32_t, Protocol, protocol) \
  optional(int32_t, Universe, universe) \
  optional(int32_t, Mode, mode) \
  optional(int32_t, SendValue, sendValue) \
  optional(int32_t, DmxAddress, dmxAddress) \
  optional(int32_t, DefaultLevel, defaultLevel) \
  optional(int32_t, LimitLevel, limitLevel) \
  optional(int32_t, EmergencyMode, emergencyMode) \
  optional(int32_t, EmergencyLevel, emergencyLevel) \
  optional(int32_t, CurveMode, curveMode)
// clang-format on

class TolvexOutputPort {
 public:
  TolvexOutputPort() = default;
  MX_MODEL_RECORD(TolvexOutputPort, MX_TOLVEX_OUTPUT_PORT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexOutputPort)

}  // namespace org::openapitools::server::model
