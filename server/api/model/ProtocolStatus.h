#pragma once

// The state of a device over one protocol.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PROTOCOL_STATUS_MEMBERS(required, optional) \
  required(std::string, Protocol, protocol) \
  required(std::string, ConnectionState, connectionState) \
  optional(std::string, LastSeenTimestamp, lastSeenTimestamp) \
  optional(std::string, SignetTrustState, signetTrustState) \
  optional(std::string, SignetKeySetName, signetKeySetName) \
  optional(std::string, SignetScope, signetScope)
// clang-format on

class ProtocolStatus {
 public:
  ProtocolStatus() = default;
  MX_MODEL_RECORD(ProtocolStatus, MX_PROTOCOL_STATUS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ProtocolStatus)

}  // namespace org::openapitools::server::model
