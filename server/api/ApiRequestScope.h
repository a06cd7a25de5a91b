#pragma once

// The logging scope of one API operation: every record built on the calling thread while it
// lives carries the operation's action as event and origin, its request id and, when given,
// the device and session ids. It writes no record of its own. Scopes nest; each puts back the
// context it found, also when an exception leaves the operation.

#include <optional>
#include <string>

#include "OVLogging.h"

namespace mx::core {

class ApiRequestScope {
 public:
  // The request id is the given one unless it is absent or empty, else the thread's effective
  // context's, else a new UUID.
  ApiRequestScope(const char* action, const std::optional<std::string>& requestId,
                  const std::string& deviceId, const std::string& sessionId = {});
  ApiRequestScope(const ApiRequestScope&) = delete;
  ApiRequestScope& operator=(const ApiRequestScope&) = delete;

  const std::string& requestId() const { return requestId_; }

 private:
  static std::string resolveRequestId(const std::optional<std::string>& given);
  static OVLogging::LogContext makeContext(const char* action, const std::string& requestId,
                                           const std::string& deviceId,
                                           const std::string& sessionId);

  std::string requestId_;
  OVLogging::ScopedLogContext context_;
};

}  // namespace mx::core
