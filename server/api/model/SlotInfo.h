#pragma once

// One DMX slot of the current personality.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_SLOT_INFO_MEMBERS(required, optional) \
  required(int32_t, SlotOffset, slotOffset) \
  required(int32_t, SlotType, slotType) \
  optional(int32_t, SlotLabelId, slotLabelId) \
  optional(std::string, Description, description) \
  optional(int32_t, DefaultValue, defaultValue)
// clang-format on

class SlotInfo {
 public:
  SlotInfo() = default;
  MX_MODEL_RECORD(SlotInfo, MX_SLOT_INFO_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(SlotInfo)

}  // namespace org::openapitools::server::model
