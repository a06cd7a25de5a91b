#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "PasswordHashing.h"

// One offline account (table user_accounts). Times are UTC "%Y-%m-%dT%H:%M:%SZ" or empty.
struct UserAccountRecord {
  std::string uid;    // the account's id at the online sign-in service
  std::string email;  // normalised
  std::string display_name;
  std::string auth_provider;  // "password" or "google"
  // Read back: set only when a whole password is stored. Written: nothing keeps the stored
  // one, an empty algorithm clears it, anything else replaces it.
  std::optional<mx::auth::StoredPassword> password;
  std::string offline_expires_at;
  std::string ticket_hash;  // empty: no ticket (NULL in the store)
  std::string ticket_expires_at;
  uint32_t failed_attempts = 0;
  std::string lockout_until;
  std::string last_login_at;
  std::string registration_proof_id;
  std::string created_at;  // stamped by the store
  std::string updated_at;  // stamped by the store
  bool operator==(const UserAccountRecord&) const = default;
};
