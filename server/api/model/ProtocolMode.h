#pragma once

// The API's mode of a protocol engine. Its numbering is its own (1 active, 2 passive, 3 disabled)
// and differs from the engine mode of the core model, so modes pass between the two by text. Only
// the three real texts are read.

#include <string_view>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PROTOCOL_MODE_VALUES(value) value(ACTIVE, "active") value(PASSIVE, "passive") value(DISABLED, "disabled")
// clang-format on

MX_MODEL_ENUMERATION_TEXTS(ProtocolMode, MX_PROTOCOL_MODE_VALUES)

}  // namespace org::openapitools::server::model
