/*
 * Gives the run its identity: an id, and a log file path made from it. The optional id from the
 * command line is checked and parked in a string under a lock; the first successful instance()
 * call reads it, so a later change of the option no longer reaches the record. Values that change
 * during the run sit behind the record's own mutex and are handed out as copies.
 */
#include "OVLogSession.h"

#include <ctime>
#include <stdexcept>

#include "OVConfig.h"
#include "WritablePaths.h"

// Both programs record their traffic beside the log of the run.
#ifndef MARLIX_SESSION_PACKET_CAPTURE
#define MARLIX_SESSION_PACKET_CAPTURE 1
#endif

namespace OVLogging {

namespace {

std::mutex optionMutex;
// Callers hold optionMutex for as long as they use the returned reference.
std::string& optionText() {
  static std::string option;
  return option;
}

// No '/' passes, so an id cannot add a folder to the path; ".." passes but ends up inside
// "marlix-server-...log", a plain name.
bool isFileNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

void validateSessionId(std::string_view sessionId) {
  for (char c : sessionId) {
    if (!isFileNameCharacter(c)) {
      throw std::invalid_argument(
          "Invalid session id: only letters, digits, '.', '_' and '-' are allowed");
    }
  }
}

void setSessionIdOption(std::string sessionId) {
  // Checked before the lock is taken: a bad id throws and leaves the earlier option in place.
  validateSessionId(sessionId);
  std::lock_guard lock(optionMutex);
  optionText() = std::move(sessionId);
}

std::string sessionIdOption() {
  std::lock_guard lock(optionMutex);
  return optionText();
}

std::string sessionIdFromTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  // Hyphens stand where ISO time has colons, so the result also passes isFileNameCharacter. The 20
  // characters and the terminator fit the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return text;
}

std::filesystem::path logDirectory() {
  return ensureWritableDirectory(resolveWritableRoot() / "logs");
}

std::filesystem::path logFilePath(const LogSession& session) { return session.logFilePath(); }

namespace {

std::string checkedSessionId(std::string option, std::chrono::system_clock::time_point start) {
  // validateSessionId accepts an empty text, so this case must be caught here.
  if (option.empty()) return sessionIdFromTime(start);
  validateSessionId(option);
  return option;
}

}  // namespace

// The path is built from sessionId_, which works only because sessionId_ is declared before
// logFilePath_ in the class.
LogSession::LogSession(std::string sessionIdOption, std::chrono::system_clock::time_point startTime)
    : sessionId_(checkedSessionId(std::move(sessionIdOption), startTime)),
      logFilePath_(logDirectory() / ("marlix-server-" + sessionId_ + ".log")) {}

LogSession& LogSession::instance() {
  // Concurrent first callers wait here for one initialisation; if it throws, the next call tries
  // again. Nothing called inside may call instance() itself.
  static LogSession& session = []() -> LogSession& {
    // Never destroyed: records may name the session while the process ends.
    auto* created = new LogSession(sessionIdOption());
#if MARLIX_SESSION_PACKET_CAPTURE
    const std::string directory = created->logFilePath().parent_path().string();
    OVConfig::instance().configurePacketCapture(true, directory.c_str(),
                                                created->sessionId().c_str());
#else
    OVConfig::instance().configurePacketCapture(false, "", "");
#endif
    return *created;
  }();
  return session;
}

std::string LogSession::installId() const {
  std::lock_guard lock(mutex_);
  return installId_;
}

void LogSession::setInstallId(std::string installId) {
  std::lock_guard lock(mutex_);
  installId_ = std::move(installId);
}

SessionUser LogSession::sessionUser() const {
  std::lock_guard lock(mutex_);
  return sessionUser_;
}

void LogSession::setSessionUser(SessionUser user) {
  std::lock_guard lock(mutex_);
  sessionUser_ = std::move(user);
}

void LogSession::clearSessionUser() {
  std::lock_guard lock(mutex_);
  sessionUser_ = SessionUser{};
}

std::string LogSession::activeRigId() const {
  std::lock_guard lock(mutex_);
  return activeRigId_;
}

void LogSession::setActiveRigId(std::string rigId) {
  std::lock_guard lock(mutex_);
  activeRigId_ = std::move(rigId);
}

}  // namespace OVLogging
