#pragma once

#include <optional>
#include <string>

#include "UserAccountRecord.h"

// Offline accounts. Every operation logs a store error and answers false or nothing; secrets
// never reach the log (only hashes are stored at all).
class IUserAccountRepository {
 public:
  virtual ~IUserAccountRepository() = default;
  // Inserts or updates the row of `account.uid` in one transaction: other rows with the same
  // e-mail go, created_at is kept, updated_at is now; the password as UserAccountRecord says.
  // A registration proof id seen before (kept for good, also after the uid registered again)
  // throws mx::auth::RegistrationProofReplayError and writes nothing.
  virtual bool upsertAccount(const UserAccountRecord& account) = 0;
  virtual std::optional<UserAccountRecord> findByUid(const std::string& uid) = 0;
  // By the normalised form of `email`.
  virtual std::optional<UserAccountRecord> findByEmail(const std::string& email) = 0;
  virtual std::optional<UserAccountRecord> findByTicketHash(const std::string& ticketHash) = 0;
  // Latest last_login_at, then latest updated_at, then smallest uid; empty times come last.
  virtual std::optional<UserAccountRecord> findMostRecent() = 0;
  // The following are true when the account's row changed.
  virtual bool setTicket(const std::string& uid, const std::string& ticketHash,
                         const std::string& ticketExpiresAt) = 0;
  virtual bool clearTicket(const std::string& uid) = 0;
  // Failed attempts 0, lockout cleared, last_login_at = now.
  virtual bool recordLoginSuccess(const std::string& uid, const std::string& now) = 0;
  virtual bool recordLoginFailure(const std::string& uid, uint32_t failedAttempts,
                                  const std::string& lockoutUntil) = 0;
};
