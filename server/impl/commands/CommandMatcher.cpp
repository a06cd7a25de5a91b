/*
 * Builds the comparison functions, which hold no state, so one matcher can serve many calls. Both
 * hand back the read value even on a mismatch.
 */
#include "CommandMatcher.h"

#include <nlohmann/json.hpp>

CommandMatcher commandExactMatcher() {
  return [](const nlohmann::json& expected, const nlohmann::json& actual) {
    CommandMatchResult result;
    result.matched = expected == actual;
    result.actualValue = actual;
    return result;
  };
}

CommandMatcher commandTruncationMatcher() {
  return [](const nlohmann::json& expected, const nlohmann::json& actual) {
    CommandMatchResult result;
    result.actualValue = actual;
    if (expected == actual) {
      result.matched = true;
    } else if (expected.is_string() && actual.is_string()) {
      const auto& wanted = expected.get_ref<const std::string&>();
      const auto& shown = actual.get_ref<const std::string&>();
      // An empty reading would be a prefix of every text, so it is excluded; "Front" read for
      // "Front Left" is partial.
      if (!shown.empty() && wanted.starts_with(shown)) {
        result.partial = true;
        result.message = "Value was truncated by device";
      }
    }
    return result;
  };
}
