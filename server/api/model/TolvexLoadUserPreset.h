#pragma once

// Loads one user preset of a Tolvex node, with or without its IP settings.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_LOAD_USER_PRESET_MEMBERS(required, optional) \
  required(int32_t, PresetNumber, presetNumber) \
  optional(bool, PresetWithIp, presetWithIp)
// clang-format on

class TolvexLoadUserPreset {
 public:
  TolvexLoadUserPreset() = default;
  MX_MODEL_RECORD(TolvexLoadUserPreset, MX_TOLVEX_LOAD_USER_PRESET_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexLoadUserPreset)

}  // namespace org::openapitools::server::model
