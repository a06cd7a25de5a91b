/*
 * Flattens a result into one string, in which an id and an error message look alike.
 */
#include "CommandResult.h"

std::string commandResultText(const CommandResult& result) {
  if (!result) return std::string(commandErrorMessage(result.error()));
  if (const auto* partial = std::get_if<PartialSuccess>(&result.value())) {
    return partial->requestId;
  }
  return std::get<std::string>(result.value());
}
