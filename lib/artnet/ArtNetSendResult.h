#pragma once

// What an Art-Net device operation returns: success, or the command pipeline's error value.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

enum class DeviceError : int32_t {
  CouldNotBeScheduled = 6,  // the packet could not be queued for sending
};

struct CommandError {
  DeviceError error = DeviceError::CouldNotBeScheduled;
  std::string message;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

class ArtNetSendResult {
 public:
  static ArtNetSendResult success() { return ArtNetSendResult(); }
  static ArtNetSendResult failure(CommandError error) {
    ArtNetSendResult result;
    result.error_ = std::move(error);
    return result;
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only for a failed result.
  const CommandError& error() const { return *error_; }

  friend bool operator==(const ArtNetSendResult&, const ArtNetSendResult&) = default;

 private:
  std::optional<CommandError> error_;
};
