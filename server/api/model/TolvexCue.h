#pragma once

// One cue stored on a Tolvex node with its 512 DMX levels.

#include <cstdint>
#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_CUE_MEMBERS(required, optional) \
  optional(int32_t, Idx, idx) \
  optional(std::string, Name, name) \
  optional(int32_t, FadeTime, fadeTime) \
  optional(int32_t, HoldTime, holdTime) \
  optional(int32_t, LinkCue, linkCue) \
  optional(std::vector<int32_t>, DmxData, dmxData)
// clang-format on

class TolvexCue {
 public:
  TolvexCue() = default;
  MX_MODEL_RECORD(TolvexCue, MX_TOLVEX_CUE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexCue)

}  // namespace org::openapitools::server::model
