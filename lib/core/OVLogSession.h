#pragma once

// The process-wide session record: the session id (from the command line, or made from the
// start time), the log file path of the run, and values of the running server that several
// threads share (install id, session user, active rig), read and written through
// synchronised accessors.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace OVLogging {

struct SessionUser {
  std::string userId;
  std::string email;
  std::string displayName;
  bool guest = false;
};

// The session id given on the command line; set before the session record is first used.
// Only letters, digits, '.', '_' and '-' are accepted, since the id becomes part of a file
// name: anything else throws std::invalid_argument. An empty text clears the option.
void setSessionIdOption(std::string sessionId);
std::string sessionIdOption();
// Throws std::invalid_argument unless `sessionId` is empty or made of the accepted characters.
void validateSessionId(std::string_view sessionId);

class LogSession {
 public:
  // The process's record, created on first use from the session id option; creating it
  // makes the logs folder and points packet capture at it.
  static LogSession& instance();

  // Other records exist only in tests. Makes the logs folder; throws std::runtime_error
  // when it cannot, std::invalid_argument for a bad session id.
  explicit LogSession(std::string sessionIdOption, std::chrono::system_clock::time_point startTime =
                                                       std::chrono::system_clock::now());
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;

  const std::string& sessionId() const { return sessionId_; }
  const std::filesystem::path& logFilePath() const { return logFilePath_; }

  std::string installId() const;
  void setInstallId(std::string installId);
  SessionUser sessionUser() const;
  void setSessionUser(SessionUser user);
  void clearSessionUser();
  std::string activeRigId() const;
  void setActiveRigId(std::string rigId);

 private:
  const std::string sessionId_;
  const std::filesystem::path logFilePath_;
  mutable std::mutex mutex_;
  std::string installId_;
  SessionUser sessionUser_;
  std::string activeRigId_;
};

// The UTC start time as a session id, "2025-03-14T08-26-53Z".
std::string sessionIdFromTime(std::chrono::system_clock::time_point time);
// The logs folder under the writable root, created with its parents when missing.
std::filesystem::path logDirectory();
std::filesystem::path logFilePath(const LogSession& session);

}  // namespace OVLogging
