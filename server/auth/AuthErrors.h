#pragma once

// Errors of offline accounts and sessions. Each is a runtime error whose text is what the
// user is shown; the two account errors also carry a machine-readable code for the replies.

#include <stdexcept>
#include <string>

namespace mx::auth {

// Both account errors: the text for the user and a code for the replies.
class CodedAccountError : public std::runtime_error {
 public:
  CodedAccountError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A refused registration or sign-in: "invalid_credentials", "offline_expired", ...
class OfflineAuthError : public CodedAccountError {
 public:
  using CodedAccountError::CodedAccountError;
};

// Too many failed attempts: "too_many_attempts".
class OfflineRateLimitedError : public CodedAccountError {
 public:
  using CodedAccountError::CodedAccountError;
};

// Another identity holds the single-user lock.
class SessionLockedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The account store has seen this registration proof before.
class RegistrationProofReplayError : public std::runtime_error {
 public:
  RegistrationProofReplayError()
      : std::runtime_error("Offline registration proof has already been used") {}
};

}  // namespace mx::auth
