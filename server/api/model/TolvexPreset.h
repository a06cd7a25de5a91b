#pragma once

// One factory preset of a Tolvex node.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_PRESET_MEMBERS(required, optional) \
  optional(int32_t, Index, index) \
  optional(std::string, Name, name) \
  optional(int32_t, UniverseA, universeA) \
  optional(int32_t, UniverseB, universeB) \
  optional(int32_t, Hidden, hidden) \
  optional(int32_t, Universe2, universe2) \
  optional(int32_t, Universe3, universe3) \
  optional(std::string, AddressMode, addressMode)
// clang-format on

class TolvexPreset {
 public:
  TolvexPreset() = default;
  MX_MODEL_RECORD(TolvexPreset, MX_TOLVEX_PRESET_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexPreset)

}  // namespace org::openapitools::server::model
