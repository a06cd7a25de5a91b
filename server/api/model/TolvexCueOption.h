#pragma once

// Changes the name, fade, hold and link of one stored cue of a Tolvex node.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_CUE_OPTION_MEMBERS(required, optional) \
  required(int32_t, CueNumber, cueNumber) \
  optional(std::string, Name, name) \
  optional(int32_t, FadeTime, fadeTime) \
  optional(int32_t, HoldTime, holdTime) \
  optional(int32_t, LinkCue, linkCue)
// clang-format on

class TolvexCueOption {
 public:
  TolvexCueOption() = default;
  MX_MODEL_RECORD(TolvexCueOption, MX_TOLVEX_CUE_OPTION_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexCueOption)

}  // namespace org::openapitools::server::model
