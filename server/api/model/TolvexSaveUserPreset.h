#pragma once

// Stores the present configuration of a Tolvex node as a named user preset.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_SAVE_USER_PRESET_MEMBERS(required, optional) \
  required(int32_t, PresetIndex, presetIndex) \
  required(std::string, Name, name)
// clang-format on

class TolvexSaveUserPreset {
 public:
  TolvexSaveUserPreset() = default;
  MX_MODEL_RECORD(TolvexSaveUserPreset, MX_TOLVEX_SAVE_USER_PRESET_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexSaveUserPreset)

}  // namespace org::openapitools::server::model
