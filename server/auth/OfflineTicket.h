#pragma once

// Offline tickets: the secret a client resumes a session with. Only the hash is stored.

#include <string>
#include <string_view>

namespace mx::auth {

inline constexpr size_t kOfflineTicketBytes = 32;

// 32 random bytes as unpadded base64url (43 characters); std::runtime_error "Failed to
// generate an offline ticket" when the random source fails.
std::string generateOfflineTicket();
// sha256Hex of the ticket text; std::runtime_error "Failed to hash an offline ticket".
std::string hashOfflineTicket(std::string_view ticket);

}  // namespace mx::auth
