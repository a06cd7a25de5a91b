#pragma once

// One DMX port of a device: its index among the total, direction, protocol, universe and the id of
// the device behind it (empty when none).

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PORT_MEMBERS(required, optional) \
  required(int32_t, Index, index) \
  required(int32_t, Total, total) \
  required(bool, IsOutput, isOutput) \
  required(std::string, Protocol, protocol) \
  required(int32_t, Universe, universe) \
  required(std::string, Target, target) \
  optional(std::string, PortName, portName)
// clang-format on

class Port {
 public:
  Port() = default;
  MX_MODEL_RECORD(Port, MX_PORT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(Port)

}  // namespace org::openapitools::server::model
