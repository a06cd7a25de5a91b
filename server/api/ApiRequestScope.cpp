#include "ApiRequestScope.h"

#include "StringFunctions.h"

namespace mx::core {

ApiRequestScope::ApiRequestScope(const char* action, const std::optional<std::string>& requestId,
                                 const std::string& deviceId, const std::string& sessionId)
    : requestId_(resolveRequestId(requestId)),
      context_(makeContext(action, requestId_, deviceId, sessionId)) {}

std::string ApiRequestScope::resolveRequestId(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  // An empty id in the thread's context would leave the operation untraceable.
  const OVLogging::LogContext effective = OVLogging::LogContext::fromEffective();
  if (effective.request_id && !effective.request_id->empty()) return *effective.request_id;
  return StringFunctions::generateUuidString();
}

OVLogging::LogContext ApiRequestScope::makeContext(const char* action, const std::string& requestId,
                                                   const std::string& deviceId,
                                                   const std::string& sessionId) {
  OVLogging::LogContext context;
  context.event(action).origin(action).requestId(requestId);
  if (!deviceId.empty()) context.deviceId(deviceId);
  if (!sessionId.empty()) context.sessionId(sessionId);
  return context;
}

}  // namespace mx::core
