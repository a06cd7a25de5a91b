#pragma once

// An offline sign-in with e-mail and password. The password leaves the record only through its
// getter: it has no writer and no text form.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_OFFLINE_LOGIN_REQUEST_MEMBERS(required, optional) \
  required(std::string, Email, email) \
  required(std::string, Password, password)
// clang-format on

class OfflineLoginRequest {
 public:
  OfflineLoginRequest() = default;
  MX_MODEL_READ_RECORD(OfflineLoginRequest, MX_OFFLINE_LOGIN_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(OfflineLoginRequest)

}  // namespace org::openapitools::server::model
