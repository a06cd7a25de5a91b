#pragma once

// One current protocol error, as the protocol-error registry holds it.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PROTOCOL_ERROR_MEMBERS(required, optional) \
  required(std::string, Id, id) \
  required(std::string, Protocol, protocol) \
  required(std::string, Message, message) \
  required(std::string, Timestamp, timestamp)
// clang-format on

class ProtocolError {
 public:
  ProtocolError() = default;
  MX_MODEL_RECORD(ProtocolError, MX_PROTOCOL_ERROR_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ProtocolError)

}  // namespace org::openapitools::server::model
