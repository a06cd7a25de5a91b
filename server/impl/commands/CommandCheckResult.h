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

  // Anything but KeepWaiting ends the command.
  bool isFinal() const { return kind != Kind::KeepWaiting; }
  // Failure and Timeout: the kinds a transport fallback moves on from by default.
  bool isFailed() const { return kind == Kind::Failure || kind == Kind::Timeout; }
};

// "KeepWaiting", "Success", "PartialSuccess", "Failure", "Timeout"; "Unknown" otherwise.
const char* checkKindName(CommandCheckResult::Kind kind);

// Failure with the message and both values null.
CommandCheckResult makeFailureCheck(std::string message);
// A verdict with its values and message.
CommandCheckResult makeCheck(CommandCheckResult::Kind kind, JsonValue observed, JsonValue expected,
                             std::string message);
