#pragma once

// Other controllers of one protocol seen on the network within the observation window.

#include <cstdint>
#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_EXTERNAL_CONTROLLER_PROTOCOL_STATUS_MEMBERS(required, optional) \
  required(bool, Active, active) \
  required(int64_t, LastSeenMsAgo, lastSeenMsAgo) \
  required(std::vector<std::string>, SourceIps, sourceIps)
// clang-format on

class ExternalControllerProtocolStatus {
 public:
  ExternalControllerProtocolStatus() = default;
  MX_MODEL_RECORD(ExternalControllerProtocolStatus, MX_EXTERNAL_CONTROLLER_PROTOCOL_STATUS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ExternalControllerProtocolStatus)

}  // namespace org::openapitools::server::model
