#pragma once

// The session user: as a request the identity to take (guest, user id or e-mail), as a reply
// the identity the session holds. A request for an account may carry the registration proof
// that shows the identity was verified online.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_SESSION_USER_UPDATE_MEMBERS(required, optional) \
  optional(std::string, Id, id) \
  optional(std::string, Email, email) \
  optional(std::string, Name, name) \
  optional(bool, Guest, guest) \
  optional(std::string, RegistrationProof, registrationProof)
// clang-format on

class SessionUserUpdate {
 public:
  SessionUserUpdate() = default;
  MX_MODEL_RECORD(SessionUserUpdate, MX_SESSION_USER_UPDATE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(SessionUserUpdate)

}  // namespace org::openapitools::server::model
