#pragma once

// A UDP or TCP port the server needs that another program holds.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PORT_CONFLICT_MEMBERS(required, optional) \
  required(std::string, Id, id) \
  required(int32_t, Port, port) \
  required(std::string, Protocol, protocol) \
  required(std::string, Timestamp, timestamp)
// clang-format on

class PortConflict {
 public:
  PortConflict() = default;
  MX_MODEL_RECORD(PortConflict, MX_PORT_CONFLICT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(PortConflict)

}  // namespace org::openapitools::server::model
