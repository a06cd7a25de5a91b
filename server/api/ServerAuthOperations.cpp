// Offline accounts of ServerApiOV: registration from an online sign-in's proof, sign-in with
// e-mail and password, resume with a ticket, and the state the sign-in page starts from.
// No password, ticket or proof is ever logged.

#include <stdexcept>

#include "ApiRequestScope.h"
#include "AuthErrors.h"
#include "EmailAddress.h"
#include "IUserAccountRepository.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "OfflineSessionLock.h"
#include "OfflineTicket.h"
#include "PasswordHashing.h"
#include "ServerApiOV.h"
#include "ServerApiPorts.h"
#include "TimeText.h"

namespace mx::api {

namespace {

constexpr int kSucceeded = 1;
constexpr int kRejected = 3;

constexpr const char* kAccountsUnavailable = "User accounts are not available in this build";
constexpr const char* kStoreFailed = "Failed to store the local account";

using mx::auth::OfflineAuthError;
using mx::auth::OfflineRateLimitedError;
using mx::auth::OfflineSessionLock;
using mx::auth::SessionIdentity;

// Takes the single-user lock for a sign-in and gives it back when the sign-in fails, unless
// the identity already held it: a failed attempt must not lock the real user out.
class LockClaim {
 public:
  LockClaim(OfflineSessionLock* lock, SessionIdentity identity)
      : lock_(lock), identity_(std::move(identity)) {
    if (lock_ == nullptr) return;
    heldBefore_ = lock_->isHeld() && OfflineSessionLock::sameIdentity(lock_->holder(), identity_);
    lock_->acquire(identity_, true);
  }
  ~LockClaim() {
    if (lock_ != nullptr && !kept_ && !heldBefore_) lock_->release(identity_);
  }
  LockClaim(const LockClaim&) = delete;
  LockClaim& operator=(const LockClaim&) = delete;
  void keep() { kept_ = true; }

 private:
  OfflineSessionLock* lock_;
  SessionIdentity identity_;
  bool heldBefore_ = false;
  bool kept_ = false;
};

OfflineAuthError authError(const char* code) {
  struct Row {
    const char* code;
    const char* message;
  };
  static constexpr Row kRows[] = {
      {"invalid_registration_proof",
       "Marlix could not verify this online sign-in. Please sign in again."},
      {"registration_proof_used",
       "This online sign-in was already registered. Please sign in again."},
      {"invalid_credentials", "Invalid email or password"},
      {"password_unavailable_offline",
       "This account signs in with Google. Reconnect to the internet to sign in."},
      {"offline_expired", "Offline access has expired. Connect to the internet and sign in again."},
      {"invalid_ticket", "Saved sign-in is no longer valid. Please sign in again."},
  };
  for (const Row& row : kRows)
    if (std::string_view(row.code) == code) return OfflineAuthError(row.code, row.message);
  return OfflineAuthError(code, code);
}

}  // namespace

std::chrono::minutes offlineLockoutFor(uint32_t failedAttempts) {
  if (failedAttempts < 5) return std::chrono::minutes(0);
  if (failedAttempts >= 9) return std::chrono::minutes(15);
  return std::chrono::minutes(1 << (failedAttempts - 5));
}

IUserAccountRepository& ServerApiOV::requireAccounts() const {
  if (accounts_ == nullptr) throw std::runtime_error(kAccountsUnavailable);
  return *accounts_;
}

bool ServerApiOV::laterThanNow(const std::string& time) const {
  return !time.empty() && time > formatIso8601Utc(now());
}

model::OfflineAccountRegistrationResponse ServerApiOV::serverAuthOfflineAccountPost(
    const model::OfflineAccountRegistration& request) {
  mx::core::ApiRequestScope scope("api.session.user", std::nullopt, {});
  IUserAccountRepository& accounts = requireAccounts();
  const std::string& token = request.getRegistrationProof();
  if (token.empty()) throw std::invalid_argument("registrationProof is required");

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  const mx::auth::RegistrationProofResult proof =
      mx::auth::verifyRegistrationProof(proofKeys_, token, seconds);
  if (!proof.valid) {
    OVLOG(3)
        .status(kRejected)
        .metadata("reason", proof.reason)
        .message("Offline registration proof rejected");
    throw authError("invalid_registration_proof");
  }

  LockClaim claim(sessionLock_, SessionIdentity{proof.uid, proof.email, false});
  UserAccountRecord row;
  row.uid = proof.uid;
  row.email = proof.email;
  row.auth_provider = proof.provider;
  row.offline_expires_at = formatIso8601Utc(now() + kOfflineValidity);
  row.registration_proof_id = proof.proofId;
  if (proof.provider == "google") {
    row.password = mx::auth::StoredPassword{};
  } else {
    if (!request.passwordIsSet() || request.getPassword().empty())
      throw std::invalid_argument("password is required for password accounts");
    row.password = collaborators_.hashPassword ? collaborators_.hashPassword(request.getPassword())
                                               : mx::auth::hashPassword(request.getPassword());
  }
  const std::string ticket = mx::auth::generateOfflineTicket();
  row.ticket_hash = mx::auth::hashOfflineTicket(ticket);
  row.ticket_expires_at = row.offline_expires_at;
  try {
    if (!accounts.upsertAccount(row)) throw std::runtime_error(kStoreFailed);
  } catch (const mx::auth::RegistrationProofReplayError&) {
    throw authError("registration_proof_used");
  }
  claim.keep();
  OVLOG(2)
      .status(kSucceeded)
      .metadata("uid", row.uid)
      .metadata("provider", row.auth_provider)
      .message("Offline account registered");

  model::OfflineAccountRegistrationResponse reply;
  reply.setStatus("ok");
  reply.setMessage("Account registered for offline use");
  reply.setOfflineTicket(ticket);
  reply.setOfflineExpiresAt(row.offline_expires_at);
  reply.setTicketExpiresAt(row.offline_expires_at);
  reply.setUid(row.uid);
  reply.setEmail(row.email);
  return reply;
}

model::OfflineSessionResponse ServerApiOV::serverAuthOfflineLoginPost(
    const model::OfflineLoginRequest& request) {
  mx::core::ApiRequestScope scope("api.session.user", std::nullopt, {});
  IUserAccountRepository& accounts = requireAccounts();
  const std::string email = mx::auth::normalizeEmail(request.getEmail());
  const std::string& password = request.getPassword();
  if (email.empty() || password.empty())
    throw std::invalid_argument("email and password are required");

  const std::optional<UserAccountRecord> account = accounts.findByEmail(email);
  if (!account) {
    // Unknown addresses take as long as wrong passwords.
    if (collaborators_.verifyPassword)
      collaborators_.verifyPassword(password, mx::auth::dummyStoredPassword());
    else
      mx::auth::runDummyPasswordVerification();
    throw authError("invalid_credentials");
  }
  if (laterThanNow(account->lockout_until))
    throw OfflineRateLimitedError("too_many_attempts",
                                  "Too many failed attempts. Please wait and try again.");
  if (!account->password) throw authError("password_unavailable_offline");
  if (!laterThanNow(account->offline_expires_at)) throw authError("offline_expired");
  const bool right = collaborators_.verifyPassword
                         ? collaborators_.verifyPassword(password, *account->password)
                         : mx::auth::verifyPassword(password, *account->password);
  if (!right) {
    const uint32_t count = account->failed_attempts + 1;
    const std::chrono::minutes lockout = offlineLockoutFor(count);
    accounts.recordLoginFailure(
        account->uid, count,
        lockout.count() == 0 ? std::string() : formatIso8601Utc(now() + lockout));
    throw authError("invalid_credentials");
  }

  LockClaim claim(sessionLock_,
                  SessionIdentity{account->uid, mx::auth::normalizeEmail(account->email), false});
  accounts.recordLoginSuccess(account->uid, formatIso8601Utc(now()));
  model::OfflineSessionResponse reply = establishOfflineSession(*account);
  claim.keep();
  return reply;
}

void ServerApiOV::countFailedResume() {
  const auto monotonicNow = collaborators_.monotonicClock ? collaborators_.monotonicClock()
                                                          : std::chrono::steady_clock::now();
  std::lock_guard lock(resumeLimiter_.mutex);
  if (!resumeLimiter_.windowStart || monotonicNow - *resumeLimiter_.windowStart > kResumeWindow) {
    resumeLimiter_.windowStart = monotonicNow;
    resumeLimiter_.failures = 0;
  }
  if (resumeLimiter_.failures >= kMaxFailedResumesPerWindow)
    throw OfflineRateLimitedError("too_many_attempts",
                                  "Too many attempts. Please wait a moment and try again.");
  ++resumeLimiter_.failures;
}

model::OfflineSessionResponse ServerApiOV::serverAuthOfflineResumePost(
    const model::OfflineResumeRequest& request) {
  mx::core::ApiRequestScope scope("api.session.user", std::nullopt, {});
  IUserAccountRepository& accounts = requireAccounts();
  const std::string& ticket = request.getOfflineTicket();
  if (ticket.empty()) throw std::invalid_argument("offlineTicket is required");

  // The ticket is looked up first, so that a flood of wrong tickets cannot keep the holder of
  // a valid one out; only failures are counted and refused at a full window.
  const std::optional<UserAccountRecord> account =
      accounts.findByTicketHash(mx::auth::hashOfflineTicket(ticket));
  if (!account) {
    countFailedResume();
    throw authError("invalid_ticket");
  }
  if (!laterThanNow(account->ticket_expires_at) || !laterThanNow(account->offline_expires_at)) {
    accounts.clearTicket(account->uid);
    countFailedResume();
    throw authError("offline_expired");
  }
  LockClaim claim(sessionLock_,
                  SessionIdentity{account->uid, mx::auth::normalizeEmail(account->email), false});
  model::OfflineSessionResponse reply = establishOfflineSession(*account);
  claim.keep();
  return reply;
}

model::OfflineSessionResponse ServerApiOV::establishOfflineSession(
    const UserAccountRecord& account) {
  // The new ticket is stored before the session changes, so a store failure signs no one in.
  const std::string ticket = mx::auth::generateOfflineTicket();
  if (!requireAccounts().setTicket(account.uid, mx::auth::hashOfflineTicket(ticket),
                                   account.offline_expires_at))
    throw std::runtime_error(kStoreFailed);

  session_.setSessionUser(
      OVLogging::SessionUser{account.uid, account.email, account.display_name, false});
  updateCrashReportUser(account.uid, account.email, account.display_name);
  recordVerifiedAccount(account.uid, account.email);
  if (collaborators_.telemetry != nullptr) collaborators_.telemetry->scheduleSentryUploads();
  OVLOG(2).status(kSucceeded).metadata("uid", account.uid).message("Offline session established");

  model::OfflineSessionResponse reply;
  reply.setStatus("ok");
  reply.setUid(account.uid);
  reply.setEmail(account.email);
  reply.setName(account.display_name);
  reply.setProvider(account.auth_provider);
  reply.setOfflineExpiresAt(account.offline_expires_at);
  reply.setTicketExpiresAt(account.offline_expires_at);
  reply.setOfflineTicket(ticket);
  return reply;
}

model::ServerAuthState ServerApiOV::serverAuthStateGet() {
  model::ServerAuthState state;
  state.setUserAccountsEnabled(false);
  state.setSingleUserLockHeld(false);
  state.setHasOfflineAccount(false);
  state.setOfflinePasswordAvailable(false);
  if (accounts_ == nullptr) return state;
  state.setUserAccountsEnabled(true);
  if (sessionLock_ != nullptr && sessionLock_->isHeld()) {
    state.setSingleUserLockHeld(true);
    const SessionIdentity holder = sessionLock_->holder();
    if (!holder.email.empty()) {
      state.setLockedEmail(holder.email);
      if (const auto locked = accounts_->findByEmail(holder.email))
        state.setLockedProvider(locked->auth_provider);
    }
  }
  if (const auto recent = accounts_->findMostRecent()) {
    state.setLastAccountEmail(recent->email);
    state.setOfflineExpiresAt(recent->offline_expires_at);
    const bool valid = laterThanNow(recent->offline_expires_at);
    state.setHasOfflineAccount(valid);
    state.setOfflinePasswordAvailable(valid && recent->password.has_value());
  }
  return state;
}

}  // namespace mx::api
