/*
 * Appends finished requests to a log file as one JSON object per line. The constructor opens the
 * file and keeps its descriptor, ending a last line that was cut off; write then turns an entry
 * into text through lineOf and appends it under the mutex. When opening fails the descriptor stays
 * negative and later writes do nothing.
 */
#include "CommandAuditLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "OVLogging.h"

namespace {

// Whether the file holds text whose last byte is not a line end.
bool endsMidLine(const std::string& path) {
  // The log's own descriptor is write-only, so the last byte is read through a second one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  char last = '\n';
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (::pread(fd, &last, 1, info.st_size - 1) != 1) last = '\n';
  }
  ::close(fd);
  return last != '\n';
}

// Loops because write may take only part of the bytes or be interrupted by a signal. False means
// some bytes may be missing from the file.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

CommandAuditLog::CommandAuditLog(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    OVLogging::LogBuilder(__FILE__, __func__, __LINE__)
        .withLevel(3)
        .metadata("path", path)
        .message("CommandAuditLog: failed to open log file");
    return;
  }
  if (endsMidLine(path)) writeAll(fd_, "\n");
}

CommandAuditLog::~CommandAuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string CommandAuditLog::lineOf(const CommandAuditEntry& entry) {
  // nlohmann::json keeps members sorted by key, which is the order the readers expect.
  nlohmann::json line = {{"ts", entry.ts},
                         {"event", entry.event},
                         {"result", entry.result},
                         {"request_id", entry.requestId},
                         {"command_id", entry.commandId},
                         {"device_id", entry.deviceId}};
  if (!entry.property.empty()) line["property"] = entry.property;
  if (!entry.sessionId.empty()) line["session_id"] = entry.sessionId;
  if (!entry.errorMessage.empty()) line["error_message"] = entry.errorMessage;
  if (entry.durationMs > 0) line["duration_ms"] = entry.durationMs;
  // Indent -1 keeps the object on one line, and dump escapes line ends inside strings. The default
  // error handler would throw on invalid UTF-8.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CommandAuditLog::write(const CommandAuditEntry& entry) {
  if (fd_ < 0) return;
  const std::string line = lineOf(entry) + "\n";
  bool written = false;
  {
    std::lock_guard lock(mutex_);
    // One write per line: appends from several writers never interleave inside a line.
    written = writeAll(fd_, line);
  }
  // Logged after the lock is released, so other writers don't wait for it.
  if (!written) {
    OVLogging::LogBuilder(__FILE__, __func__, __LINE__)
        .withLevel(4)
        .requestId(entry.requestId)
        .message("CommandAuditLog: flush failed, entry may be lost");
  }
}
