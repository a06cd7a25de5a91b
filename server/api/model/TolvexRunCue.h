#pragma once

// Runs one cue of a Tolvex node, optionally resending it over Ethernet.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_RUN_CUE_MEMBERS(required, optional) \
  required(int32_t, CueNumber, cueNumber) \
  optional(bool, ResendEthernet, resendEthernet)
// clang-format on

class TolvexRunCue {
 public:
  TolvexRunCue() = default;
  MX_MODEL_RECORD(TolvexRunCue, MX_TOLVEX_RUN_CUE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexRunCue)

}  // namespace org::openapitools::server::model
