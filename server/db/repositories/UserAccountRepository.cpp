#include "UserAccountRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <limits>

#include "AuthErrors.h"
#include "EmailAddress.h"
#include "Keldra.h"
#include "OVLogging.h"
#include "TimeText.h"

namespace {

constexpr const char* kSelect =
    "SELECT uid, email, display_name, auth_provider, password_algorithm, password_hash, "
    "password_salt, password_iterations, offline_expires_at, ticket_hash, ticket_expires_at, "
    "failed_attempts, lockout_until, last_login_at, registration_proof_id, created_at, "
    "updated_at FROM user_accounts ";

constexpr const char* kInsert =
    "INSERT INTO user_accounts (uid, email, display_name, auth_provider, password_algorithm, "
    "password_hash, password_salt, password_iterations, offline_expires_at, ticket_hash, "
    "ticket_expires_at, failed_attempts, lockout_until, last_login_at, registration_proof_id, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (uid) DO UPDATE SET email = excluded.email, "
    "display_name = excluded.display_name, auth_provider = excluded.auth_provider, "
    "offline_expires_at = excluded.offline_expires_at, ticket_hash = excluded.ticket_hash, "
    "ticket_expires_at = excluded.ticket_expires_at, "
    "failed_attempts = excluded.failed_attempts, lockout_until = excluded.lockout_until, "
    "last_login_at = excluded.last_login_at, "
    "registration_proof_id = excluded.registration_proof_id, updated_at = excluded.updated_at";
// Added to the update when the row carries a password (or its clearing).
constexpr const char* kReplacePassword =
    ", password_algorithm = excluded.password_algorithm, "
    "password_hash = excluded.password_hash, password_salt = excluded.password_salt, "
    "password_iterations = excluded.password_iterations";

std::optional<std::string> textOrNull(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

UserAccountRecord accountFromRow(SQLite::Statement& row) {
  UserAccountRecord account;
  account.uid = row.getColumn(0).getString();
  account.email = row.getColumn(1).getString();
  account.display_name = row.getColumn(2).getString();
  account.auth_provider = row.getColumn(3).getString();
  const std::string algorithm = row.getColumn(4).getString();
  const std::optional<std::string> hash = textOrNull(row.getColumn(5));
  const std::optional<std::string> salt = textOrNull(row.getColumn(6));
  // Anything less than a whole password reads as none.
  if (!algorithm.empty() && hash && salt)
    account.password =
        mx::auth::StoredPassword{algorithm, *hash, *salt, row.getColumn(7).getInt64()};
  account.offline_expires_at = row.getColumn(8).getString();
  account.ticket_hash = row.getColumn(9).getString();
  account.ticket_expires_at = row.getColumn(10).getString();
  const int64_t attempts = row.getColumn(11).getInt64();
  account.failed_attempts =
      uint32_t(std::clamp<int64_t>(attempts, 0, std::numeric_limits<uint32_t>::max()));
  account.lockout_until = row.getColumn(12).getString();
  account.last_login_at = row.getColumn(13).getString();
  account.registration_proof_id = row.getColumn(14).getString();
  account.created_at = row.getColumn(15).getString();
  account.updated_at = row.getColumn(16).getString();
  return account;
}

void bindTextOrNull(SQLite::Statement& statement, int index, const std::string& text) {
  if (text.empty()) {
    statement.bind(index);
  } else {
    statement.bind(index, text);
  }
}

void logFailure(const char* operation, const std::exception& error) {
  OVLOG(4)
      .event("store.accounts.failed")
      .error(error.what())
      .message(std::string("UserAccountRepository::") + operation + " failed");
}

bool proofUsed(SQLite::Database& database, const std::string& proofId) {
  SQLite::Statement query(database,
                          "SELECT EXISTS (SELECT 1 FROM used_registration_proofs WHERE "
                          "proof_id = ?1) OR EXISTS (SELECT 1 FROM user_accounts WHERE "
                          "registration_proof_id = ?1)");
  query.bind(1, proofId);
  query.executeStep();
  return query.getColumn(0).getInt() != 0;
}

}  // namespace

bool UserAccountRepository::upsertAccount(const UserAccountRecord& account) {
  try {
    const std::string now = formatIso8601Utc(store_.now());
    const std::string email = mx::auth::normalizeEmail(account.email);
    auto guard = store_.lock();
    SQLite::Database& database = store_.database();
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    if (!account.registration_proof_id.empty() &&
        proofUsed(database, account.registration_proof_id))
      throw mx::auth::RegistrationProofReplayError();

    SQLite::Statement others(database, "DELETE FROM user_accounts WHERE email = ? AND uid <> ?");
    others.bind(1, email);
    others.bind(2, account.uid);
    others.exec();

    SQLite::Statement upsert(database,
                             std::string(kInsert) + (account.password ? kReplacePassword : ""));
    upsert.bind(1, account.uid);
    upsert.bind(2, email);
    upsert.bind(3, account.display_name);
    upsert.bind(4, account.auth_provider);
    if (account.password && !account.password->algorithm.empty()) {
      upsert.bind(5, account.password->algorithm);
      upsert.bind(6, account.password->hash);
      upsert.bind(7, account.password->salt);
      upsert.bind(8, account.password->iterations);
    } else {
      upsert.bind(5, "");
      upsert.bind(6);
      upsert.bind(7);
      upsert.bind(8);
    }
    upsert.bind(9, account.offline_expires_at);
    bindTextOrNull(upsert, 10, account.ticket_hash);
    upsert.bind(11, account.ticket_expires_at);
    upsert.bind(12, int64_t(account.failed_attempts));
    upsert.bind(13, account.lockout_until);
    upsert.bind(14, account.last_login_at);
    upsert.bind(15, account.registration_proof_id);
    upsert.bind(16, now);
    upsert.bind(17, now);
    upsert.exec();

    if (!account.registration_proof_id.empty()) {
      SQLite::Statement used(database,
                             "INSERT INTO used_registration_proofs (proof_id, uid, used_at) "
                             "VALUES (?, ?, ?)");
      used.bind(1, account.registration_proof_id);
      used.bind(2, account.uid);
      used.bind(3, now);
      used.exec();
    }
    transaction.commit();
    return true;
  } catch (const mx::auth::RegistrationProofReplayError&) {
    throw;
  } catch (const std::exception& error) {
    logFailure("upsertAccount", error);
    return false;
  }
}

std::optional<UserAccountRecord> UserAccountRepository::findOne(const char* where,
                                                                const std::string& value,
                                                                const char* operation) {
  try {
    auto guard = store_.lock();
    SQLite::Statement query(store_.database(), std::string(kSelect) + where);
    if (query.getBindParameterCount() > 0) query.bind(1, value);
    if (!query.executeStep()) return std::nullopt;
    return accountFromRow(query);
  } catch (const std::exception& error) {
    logFailure(operation, error);
    return std::nullopt;
  }
}

std::optional<UserAccountRecord> UserAccountRepository::findByUid(const std::string& uid) {
  return findOne("WHERE uid = ?", uid, "findByUid");
}

std::optional<UserAccountRecord> UserAccountRepository::findByEmail(const std::string& email) {
  return findOne("WHERE email = ?", mx::auth::normalizeEmail(email), "findByEmail");
}

std::optional<UserAccountRecord> UserAccountRepository::findByTicketHash(
    const std::string& ticketHash) {
  // No ticket is no key: NULL never equals anything, and '' must not find a row either.
  if (ticketHash.empty()) return std::nullopt;
  return findOne("WHERE ticket_hash = ?", ticketHash, "findByTicketHash");
}

std::optional<UserAccountRecord> UserAccountRepository::findMostRecent() {
  return findOne("ORDER BY last_login_at DESC, updated_at DESC, uid ASC LIMIT 1", {},
                 "findMostRecent");
}

namespace {

// One UPDATE of the account's row; true when it changed one row.
template <typename Bind>
bool updateAccount(Keldra& store, const char* operation, const std::string& sql,
                   const std::string& uid, Bind bind) {
  try {
    const std::string now = formatIso8601Utc(store.now());
    auto guard = store.lock();
    SQLite::Statement update(store.database(), sql);
    const int next = bind(update);
    update.bind(next, now);
    update.bind(next + 1, uid);
    return update.exec() == 1;
  } catch (const std::exception& error) {
    logFailure(operation, error);
    return false;
  }
}

}  // namespace

bool UserAccountRepository::setTicket(const std::string& uid, const std::string& ticketHash,
                                      const std::string& ticketExpiresAt) {
  return updateAccount(store_, "setTicket",
                       "UPDATE user_accounts SET ticket_hash = ?, ticket_expires_at = ?, "
                       "updated_at = ? WHERE uid = ?",
                       uid, [&](SQLite::Statement& update) {
                         bindTextOrNull(update, 1, ticketHash);
                         update.bind(2, ticketExpiresAt);
                         return 3;
                       });
}

bool UserAccountRepository::clearTicket(const std::string& uid) {
  return updateAccount(store_, "clearTicket",
                       "UPDATE user_accounts SET ticket_hash = NULL, ticket_expires_at = '', "
                       "updated_at = ? WHERE uid = ?",
                       uid, [](SQLite::Statement&) { return 1; });
}

bool UserAccountRepository::recordLoginSuccess(const std::string& uid, const std::string& now) {
  return updateAccount(store_, "recordLoginSuccess",
                       "UPDATE user_accounts SET failed_attempts = 0, lockout_until = '', "
                       "last_login_at = ?, updated_at = ? WHERE uid = ?",
                       uid, [&](SQLite::Statement& update) {
                         update.bind(1, now);
                         return 2;
                       });
}

bool UserAccountRepository::recordLoginFailure(const std::string& uid, uint32_t failedAttempts,
                                               const std::string& lockoutUntil) {
  return updateAccount(store_, "recordLoginFailure",
                       "UPDATE user_accounts SET failed_attempts = ?, lockout_until = ?, "
                       "updated_at = ? WHERE uid = ?",
                       uid, [&](SQLite::Statement& update) {
                         update.bind(1, int64_t(failedAttempts));
                         update.bind(2, lockoutUntil);
                         return 3;
                       });
}
