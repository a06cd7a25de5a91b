#pragma once

// One user preset stored on a Tolvex node.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_USER_PRESET_MEMBERS(required, optional) \
  optional(int32_t, Index, index) \
  optional(int32_t, Owner, owner) \
  optional(std::string, Name, name)
// clang-format on

class TolvexUserPreset {
 public:
  TolvexUserPreset() = default;
  MX_MODEL_RECORD(TolvexUserPreset, MX_TOLVEX_USER_PRESET_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexUserPreset)

}  // namespace org::openapitools::server::model
