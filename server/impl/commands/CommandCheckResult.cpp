/*
 * Builds verdicts on commands and names their kinds for text output. Both builders start from a
 * default result, whose kind is KeepWaiting, so each has to set the kind for the verdict to end a
 * command.
 */
#include "CommandCheckResult.h"

#include <utility>

const char* checkKindName(CommandCheckResult::Kind kind) {
  switch (kind) {
    case CommandCheckResult::Kind::KeepWaiting:
      return "KeepWaiting";
    case CommandCheckResult::Kind::Success:
      return "Success";
    case CommandCheckResult::Kind::PartialSuccess:
      return "PartialSuccess";
    case CommandCheckResult::Kind::Failure:
      return "Failure";
    case CommandCheckResult::Kind::Timeout:
      return "Timeout";
  }
  // Reached only by a value outside the enumerators, such as 9 cast to Kind.
  return "Unknown";
}

CommandCheckResult makeFailureCheck(std::string message) {
  CommandCheckResult result;
  result.kind = CommandCheckResult::Kind::Failure;
  result.message = std::move(message);
  return result;
}

CommandCheckResult makeCheck(CommandCheckResult::Kind kind, JsonValue observed, JsonValue expected,
                             std::string message) {
  CommandCheckResult result;
  result.kind = kind;
  result.observedValue = std::move(observed);
  result.expectedValue = std::move(expected);
  result.message = std::move(message);
  return result;
}
