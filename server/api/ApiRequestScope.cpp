#include "ApiRequestScope.h"

#include "StringFunctions.h"

namespace {

std::string resolveRequestId(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const OVLogging::LogContext effective = OVLogging::LogContext::fromEffective();
  if (effective.request_id && !effective.request_id->empty()) return *effective.request_id;
  return StringFunctions::generateUuidString();
}

OVLogging::LogContext scopeContext(const char* action, const std::string& requestId,
                                   const std::string& deviceId, const std::string& sessionId) {
  OVLogging::LogContext context;
  context.event(action).origin(action).requestId(requestId);
  if (!deviceId.empty()) context.deviceId(deviceId);
  if (!sessionId.empty()) context.sessionId(sessionId);
  return context;
}

}  // namespace

ApiRequestScope::ApiRequestScope(const char* action, std::optional<std::string> requestId,
                                 const std::string& deviceId, const std::string& sessionId)
    : requestId_(resolveRequestId(requestId)),
      scope_(scopeContext(action, requestId_, deviceId, sessionId)) {}
