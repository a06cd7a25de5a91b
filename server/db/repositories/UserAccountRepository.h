/*
 * Declares the account store that implements the IUserAccountRepository interface on top of a
 * Keldra store. Lookups answer with an optional record and writes with a bool, so a caller has to
 * look at the return value to learn the outcome.
 */
#pragma once

#include "IUserAccountRepository.h"

class Keldra;

class UserAccountRepository : public IUserAccountRepository {
 public:
  explicit UserAccountRepository(Keldra& store) : store_(store) {}

  bool upsertAccount(const UserAccountRecord& account) override;
  std::optional<UserAccountRecord> findByUid(const std::string& uid) override;
  std::optional<UserAccountRecord> findByEmail(const std::string& email) override;
  std::optional<UserAccountRecord> findByTicketHash(const std::string& ticketHash) override;
  std::optional<UserAccountRecord> findMostRecent() override;
  bool setTicket(const std::string& uid, const std::string& ticketHash,
                 const std::string& ticketExpiresAt) override;
  bool clearTicket(const std::string& uid) override;
  bool recordLoginSuccess(const std::string& uid, const std::string& now) override;
  bool recordLoginFailure(const std::string& uid, uint32_t failedAttempts,
                          const std::string& lockoutUntil) override;

 private:
  std::optional<UserAccountRecord> findOne(const char* where, const std::string& value,
                                           const char* operation);
  /* Held by reference and not owned: the Keldra object must outlive this repository. */
  Keldra& store_;
};
