#pragma once

// The error value of every device operation: exactly one value of one of four enumerations,
// each value with a fixed English message. The Art-Net senders, the RDM senders and the
// command pipeline above them all report failures with it.

#include <cstdint>
#include <string_view>
#include <variant>

enum class DeviceError : int32_t {
  Unsupported = 0,
  NotFound = 1,
  InvalidPort = 2,
  NoPortAtIndex = 3,
  InvalidParameter = 4,
  AlreadyPending = 5,
  ScheduleFailed = 6,
  PausedForFirmwareUpdate = 7,
};

enum class ArtNetError : int32_t {
  SendFailed = 0,
  Timeout = 1,
  StateUnchanged = 2,
};

enum class RdmError : int32_t {
  BuildFailed = 0,
  SendFailed = 1,
  CommandFailed = 2,
  Rejected = 3,
  Timeout = 4,
};

enum class LlrpError : int32_t {
  DeviceNotFound = 0,
  SendFailed = 1,
  Timeout = 2,
};

// Alternatives in this order: 0 DeviceError, 1 ArtNetError, 2 RdmError, 3 LlrpError. Two
// errors are equal when they hold the same alternative and the same value.
using CommandError = std::variant<DeviceError, ArtNetError, RdmError, LlrpError>;

// The message of the held value; a value outside its table reads as that family's
// "Unknown ... error". The text lives as long as the program.
std::string_view commandErrorMessage(const CommandError& error);
