#pragma once

// The reply of every changing device operation: "success" or "error", the HTTP status as decimal
// text, a message, the request id under which the change is tracked, and whether the device is
// about to drop off the network.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_COMMAND_RESPONSE_MEMBERS(required, optional) \
  required(std::string, Type, type) \
  required(std::string, Status, status) \
  required(std::string, Message, message) \
  required(std::string, RequestId, requestId) \
  optional(bool, DeviceWillDisconnect, deviceWillDisconnect)
// clang-format on

class CommandResponse {
 public:
  CommandResponse() = default;
  MX_MODEL_WRITTEN_RECORD(CommandResponse, MX_COMMAND_RESPONSE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(CommandResponse)

}  // namespace org::openapitools::server::model
