#pragma once

// The reply of an operation that answers with a short confirmation instead of data.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_MESSAGE_STATUS_RESPONSE_MEMBERS(required, optional) \
  required(std::string, Message, message) \
  required(std::string, Status, status)
// clang-format on

class MessageStatusResponse {
 public:
  MessageStatusResponse() = default;
  MX_MODEL_WRITTEN_RECORD(MessageStatusResponse, MX_MESSAGE_STATUS_RESPONSE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(MessageStatusResponse)

}  // namespace org::openapitools::server::model
