/*
 * Takes the first non-empty id in order of preference; an empty string counts as absent at both
 * checks.
 */
#include "CommandRequestId.h"

#include "OVLogging.h"
#include "StringFunctions.h"

std::string chooseRequestId(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  const OVLogging::LogContext context = OVLogging::LogContext::fromEffective();
  if (context.request_id && !context.request_id->empty()) return *context.request_id;
  return StringFunctions::generateUuidString();
}
