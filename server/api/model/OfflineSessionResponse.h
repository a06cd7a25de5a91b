#pragma once

// The result of an offline sign-in or resume. It carries a new ticket, so it is written for the
// requesting client alone.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_OFFLINE_SESSION_RESPONSE_MEMBERS(required, optional) \
  required(std::string, Status, status) \
  required(std::string, Uid, uid) \
  required(std::string, Email, email) \
  optional(std::string, Name, name) \
  required(std::string, Provider, provider) \
  required(std::string, OfflineExpiresAt, offlineExpiresAt) \
  required(std::string, OfflineTicket, offlineTicket) \
  required(std::string, TicketExpiresAt, ticketExpiresAt)
// clang-format on

class OfflineSessionResponse {
 public:
  OfflineSessionResponse() = default;
  MX_MODEL_WRITTEN_RECORD(OfflineSessionResponse, MX_OFFLINE_SESSION_RESPONSE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(OfflineSessionResponse)

}  // namespace org::openapitools::server::model
