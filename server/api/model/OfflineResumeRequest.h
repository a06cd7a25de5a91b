#pragma once

// Resumes an offline session from a saved ticket. The ticket leaves the record only through its
// getter: it has no writer and no text form.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_OFFLINE_RESUME_REQUEST_MEMBERS(required, optional) \
  required(std::string, OfflineTicket, offlineTicket)
// clang-format on

class OfflineResumeRequest {
 public:
  OfflineResumeRequest() = default;
  MX_MODEL_READ_RECORD(OfflineResumeRequest, MX_OFFLINE_RESUME_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(OfflineResumeRequest)

}  // namespace org::openapitools::server::model
