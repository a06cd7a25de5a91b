#pragma once

// The current mode of one protocol engine.

#include <string>

#include "ModelSupport.h"
#include "ProtocolMode.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PROTOCOL_MODE_STATE_MEMBERS(required, optional) \
  required(std::string, Name, name) \
  required(ProtocolMode, Mode, mode)
// clang-format on

class ProtocolModeState {
 public:
  ProtocolModeState() = default;
  MX_MODEL_RECORD(ProtocolModeState, MX_PROTOCOL_MODE_STATE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ProtocolModeState)

}  // namespace org::openapitools::server::model
