#pragma once

// Thrown by the device reads when an id names no device; the adapters answer it with 404.

#include <stdexcept>
#include <string>

namespace mx::core {

class DeviceNotFoundError : public std::runtime_error {
 public:
  explicit DeviceNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace mx::core
