#pragma once

// The logging scope of one API operation: while it lives, every record of the calling thread
// carries the operation's action as event and origin, and one request id.

#include <optional>
#include <string>

#include "OVLogging.h"

class ApiRequestScope {
 public:
  // The request id is `requestId` when given and not empty, else the thread's current one,
  // else a new UUID. Device and session ids are carried only when not empty.
  ApiRequestScope(const char* action, std::optional<std::string> requestId = std::nullopt,
                  const std::string& deviceId = {}, const std::string& sessionId = {});
  ApiRequestScope(const ApiRequestScope&) = delete;
  ApiRequestScope& operator=(const ApiRequestScope&) = delete;

  const std::string& requestId() const { return requestId_; }

 private:
  std::string requestId_;
  OVLogging::ScopedLogContext scope_;
};
