#pragma once

// What an Art-Net device operation returns: success, or the command pipeline's error value.

#include <optional>
#include <utility>

#include "CommandError.h"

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
