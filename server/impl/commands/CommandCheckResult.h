#pragma once

// A completion policy's verdict on a command.

#include <cstdint>
#include <string>

#include "JsonValue.h"

struct CommandCheckResult {
  enum class Kind : int32_t {
    KeepWaiting = 0,
    Success = 1,
    PartialSuccess = 2,
    Failure = 3,
    Timeout = 4,
  };

  Kind kind = Kind::KeepWaiting;
  JsonValue observedValue;  // what the policy saw on the device; null when nothing
  JsonValue expectedValue;  // when not null, replaces the command's expected value
  std::string message;
};
