#pragma once

// How a verification compares what it read back from a device with what was expected.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "JsonValue.h"

struct CommandMatchResult {
  bool matched = false;  // the actual value is what was expected
  bool partial = false;  // it took effect only in part (a text the device shortened)
  JsonValue actualValue;
  std::string message;
};

using CommandMatcher =
    std::function<CommandMatchResult(const nlohmann::json& expected, const nlohmann::json& actual)>;

// Matched when the two values are equal JSON (object members compared by key).
CommandMatcher commandExactMatcher();

// As the exact matcher, and a non-empty text that the expected text begins with is a partial
// match ("Value was truncated by device"): devices cut names to their field sizes.
CommandMatcher commandTruncationMatcher();
