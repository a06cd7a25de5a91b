#pragma once

// One DMX personality of a device.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DMX_PERSONALITY_MEMBERS(required, optional) \
  required(int32_t, Index, index) \
  optional(std::string, Label, label) \
  required(int32_t, DmxFootprint, dmxFootprint)
// clang-format on

class DmxPersonality {
 public:
  DmxPersonality() = default;
  MX_MODEL_RECORD(DmxPersonality, MX_DMX_PERSONALITY_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(DmxPersonality)

}  // namespace org::openapitools::server::model
