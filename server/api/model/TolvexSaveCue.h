#pragma once

// Stores the present output of a Tolvex node as one cue.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_SAVE_CUE_MEMBERS(required, optional) \
  required(int32_t, CueNumber, cueNumber)
// clang-format on

class TolvexSaveCue {
 public:
  TolvexSaveCue() = default;
  MX_MODEL_RECORD(TolvexSaveCue, MX_TOLVEX_SAVE_CUE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexSaveCue)

}  // namespace org::openapitools::server::model
