#pragma once

// Whether this server keeps accounts, who holds the single-user lock and what offline account
// exists. Shown before any sign-in, so it carries e-mails but never a secret.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_SERVER_AUTH_STATE_MEMBERS(required, optional) \
  required(bool, UserAccountsEnabled, userAccountsEnabled) \
  required(bool, SingleUserLockHeld, singleUserLockHeld) \
  optional(std::string, LockedEmail, lockedEmail) \
  optional(std::string, LockedProvider, lockedProvider) \
  optional(std::string, LastAccountEmail, lastAccountEmail) \
  required(bool, HasOfflineAccount, hasOfflineAccount) \
  required(bool, OfflinePasswordAvailable, offlinePasswordAvailable) \
  optional(std::string, OfflineExpiresAt, offlineExpiresAt)
// clang-format on

class ServerAuthState {
 public:
  ServerAuthState() = default;
  MX_MODEL_WRITTEN_RECORD(ServerAuthState, MX_SERVER_AUTH_STATE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(ServerAuthState)

}  // namespace org::openapitools::server::model
