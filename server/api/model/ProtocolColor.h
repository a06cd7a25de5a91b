#pragma once

// Display colour and sort rank of one protocol in the client.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PROTOCOL_COLOR_MEMBERS(required, optional) \
  required(std::string, Name, name) \
  required(std::string, Color, color) \
  required(int32_t, Order, order)
// clang-format on

class ProtocolColor {
 public:
  ProtocolColor() = default;
  MX_MODEL_RECORD(ProtocolColor, MX_PROTOCOL_COLOR_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ProtocolColor)

}  // namespace org::openapitools::server::model
