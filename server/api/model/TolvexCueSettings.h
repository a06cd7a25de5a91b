#pragma once

// The cue playback settings of a Tolvex node.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_CUE_SETTINGS_MEMBERS(required, optional) \
  optional(bool, ResendEthernet, resendEthernet) \
  optional(int32_t, FadeOffTime, fadeOffTime) \
  optional(int32_t, ResendPriority, resendPriority)
// clang-format on

class TolvexCueSettings {
 public:
  TolvexCueSettings() = default;
  MX_MODEL_RECORD(TolvexCueSettings, MX_TOLVEX_CUE_SETTINGS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexCueSettings)

}  // namespace org::openapitools::server::model
