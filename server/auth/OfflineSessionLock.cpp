#include "OfflineSessionLock.h"

#include "AuthErrors.h"

namespace mx::auth {

std::string describeSessionIdentity(const SessionIdentity& identity) {
  if (!identity.email.empty()) return identity.email;
  if (identity.guest) return "Guest access";
  if (!identity.uid.empty()) return identity.uid;
  return "Another account";
}

bool OfflineSessionLock::sameIdentity(const SessionIdentity& a, const SessionIdentity& b) {
  if (a.guest != b.guest) return false;
  return (!a.uid.empty() && a.uid == b.uid) || (!a.email.empty() && a.email == b.email);
}

void OfflineSessionLock::acquire(const SessionIdentity& identity, bool claim) {
  if (!enabled_) return;
  std::optional<SessionIdentity> other;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!holder_) {
      if (claim && !identity.guest) holder_ = identity;
      return;
    }
    if (sameIdentity(*holder_, identity)) return;
    other = holder_;
  }
  throw SessionLockedError("You tried to sign in as " + describeSessionIdentity(identity) +
                           ", but " + describeSessionIdentity(*other) +
                           " is already signed in on this Marlix server. Sign out that account "
                           "or restart Marlix to sign in as a different user.");
}

bool OfflineSessionLock::release(const SessionIdentity& identity) {
  if (!enabled_) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!holder_ || !sameIdentity(*holder_, identity)) return false;
  holder_.reset();
  return true;
}

bool OfflineSessionLock::isHeld() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return holder_.has_value();
}

SessionIdentity OfflineSessionLock::holder() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return holder_.value_or(SessionIdentity{});
}

}  // namespace mx::auth
