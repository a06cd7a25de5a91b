#pragma once

// The emergency cue settings of a Tolvex node.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_EMERGENCY_CUE_MEMBERS(required, optional) \
  optional(int32_t, CueNumber, cueNumber) \
  optional(int32_t, Action, action) \
  optional(int32_t, SendValue, sendValue) \
  optional(int32_t, FadeOffTime, fadeOffTime) \
  optional(int32_t, HoldTime, holdTime)
// clang-format on

class TolvexEmergencyCue {
 public:
  TolvexEmergencyCue() = default;
  MX_MODEL_RECORD(TolvexEmergencyCue, MX_TOLVEX_EMERGENCY_CUE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexEmergencyCue)

}  // namespace org::openapitools::server::model
