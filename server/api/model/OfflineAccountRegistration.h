#pragma once

// Registers the signed-in online user as a local account for offline sign-in. The proof and
// the password leave the record only through their getters: it has no writer and no text form.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_OFFLINE_ACCOUNT_REGISTRATION_MEMBERS(required, optional) \
  required(std::string, RegistrationProof, registrationProof) \
  optional(std::string, Password, password)
// clang-format on

class OfflineAccountRegistration {
 public:
  OfflineAccountRegistration() = default;
  MX_MODEL_READ_RECORD(OfflineAccountRegistration, MX_OFFLINE_ACCOUNT_REGISTRATION_MEMBERS)
};

MX_MODEL_READER_DECLARATION(OfflineAccountRegistration)

}  // namespace org::openapitools::server::model
