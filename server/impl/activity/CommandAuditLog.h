#pragma once

// The command audit log: one compact JSON object per finished API request, appended to
// "commands.log" and flushed line by line, so that other processes may read it meanwhile.

#include <cstdint>
#include <mutex>
#include <string>

struct CommandAuditEntry {
  std::string ts;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string event;
  std::string result;  // "succeeded", "partial", "failed" or "timeout"
  std::string requestId;
  std::string commandId;
  std::string deviceId;
  std::string property;
  std::string sessionId;
  std::string errorMessage;
  int64_t durationMs = 0;
};

class CommandAuditLog {
 public:
  // Opens the file for appending, created when missing. A file a crash cut mid-line first gets
  // its line ended, so the next entry starts a line of its own.
  explicit CommandAuditLog(const std::string& path);
  ~CommandAuditLog();
  CommandAuditLog(const CommandAuditLog&) = delete;
  CommandAuditLog& operator=(const CommandAuditLog&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Appends the entry's line; nothing when the file could not be opened.
  void write(const CommandAuditEntry& entry);

  // The line without its "\n": members in ascending key order, optional ones omitted when
  // empty (or, for the duration, not positive), invalid UTF-8 replaced.
  static std::string lineOf(const CommandAuditEntry& entry);

 private:
  std::mutex mutex_;
  int fd_ = -1;
};
