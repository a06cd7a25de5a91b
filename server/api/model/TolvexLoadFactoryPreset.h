#pragma once

// Loads one factory preset of a Tolvex node with the universes it asks for.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_LOAD_FACTORY_PRESET_MEMBERS(required, optional) \
  required(int32_t, PresetIndex, presetIndex) \
  optional(int32_t, StartUniverse, startUniverse) \
  optional(int32_t, UniverseA, universeA) \
  optional(int32_t, UniverseB, universeB) \
  optional(int32_t, Universe2, universe2) \
  optional(int32_t, Universe3, universe3)
// clang-format on

class TolvexLoadFactoryPreset {
 public:
  TolvexLoadFactoryPreset() = default;
  MX_MODEL_RECORD(TolvexLoadFactoryPreset, MX_TOLVEX_LOAD_FACTORY_PRESET_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexLoadFactoryPreset)

}  // namespace org::openapitools::server::model
