#pragma once

// The single-user lock: while one account is signed in, no other may sign in on this server.
// In memory, one per process (the runtime builds it); its mutex is a leaf and is never held
// while calling out.

#include <mutex>
#include <optional>
#include <string>

namespace mx::auth {

struct SessionIdentity {
  std::string uid;
  std::string email;  // normalised
  bool guest = false;
  bool operator==(const SessionIdentity&) const = default;
};

// How an identity is named to the user: its e-mail, else "Guest access" for a guest, else its
// uid, else "Another account".
std::string describeSessionIdentity(const SessionIdentity& identity);

class OfflineSessionLock {
 public:
  // A disabled lock never holds and never refuses.
  explicit OfflineSessionLock(bool enabled = true) : enabled_(enabled) {}

  // A free lock is taken when `claim` is set and the identity is not a guest; the holder's own
  // identity (same guest flag and the same non-empty uid or e-mail) passes; any other identity
  // gets SessionLockedError naming both.
  void acquire(const SessionIdentity& identity, bool claim);
  // Frees the lock when `identity` holds it.
  bool release(const SessionIdentity& identity);
  bool isHeld() const;
  // The holder, or an empty identity when free.
  SessionIdentity holder() const;
  bool enabled() const { return enabled_; }

  // The same identity for the lock's rules.
  static bool sameIdentity(const SessionIdentity& a, const SessionIdentity& b);

 private:
  const bool enabled_;
  mutable std::mutex mutex_;
  std::optional<SessionIdentity> holder_;
};

}  // namespace mx::auth
