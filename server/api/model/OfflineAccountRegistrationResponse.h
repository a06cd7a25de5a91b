#pragma once

// The result of an offline registration. It carries a new ticket, so it is written for the
// requesting client alone.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_OFFLINE_ACCOUNT_REGISTRATION_RESPONSE_MEMBERS(required, optional) \
  required(std::string, Status, status) \
  required(std::string, Message, message) \
  required(std::string, OfflineTicket, offlineTicket) \
  required(std::string, OfflineExpiresAt, offlineExpiresAt) \
  required(std::string, TicketExpiresAt, ticketExpiresAt) \
  required(std::string, Uid, uid) \
  required(std::string, Email, email)
// clang-format on

class OfflineAccountRegistrationResponse {
 public:
  OfflineAccountRegistrationResponse() = default;
  MX_MODEL_WRITTEN_RECORD(OfflineAccountRegistrationResponse,
                          MX_OFFLINE_ACCOUNT_REGISTRATION_RESPONSE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(OfflineAccountRegistrationResponse)

}  // namespace org::openapitools::server::model
