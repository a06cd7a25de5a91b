#pragma once

// The envelope of the live data on topic network/live: the document (only after a full build,
// with status RUNNING), the server status and the server process's session id. Written only.

#include <string>

#include "LiveData.h"
#include "ModelSupport.h"
#include "ServerStatus.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_LIVE_DATA_RESPONSE_MEMBERS(required, optional) \
  optional(LiveData, Data, data) \
  optional(ServerStatus, Status, status) \
  optional(std::string, SessionId, sessionId)
// clang-format on

class LiveDataResponse {
 public:
  LiveDataResponse() = default;
  MX_MODEL_WRITTEN_RECORD(LiveDataResponse, MX_LIVE_DATA_RESPONSE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(LiveDataResponse)

}  // namespace org::openapitools::server::model
