#pragma once

// A group or rig a network operation names does not exist; the adapters answer 404.

#include <stdexcept>
#include <string>

namespace mx::core {

class NetworkNotFoundError : public std::runtime_error {
 public:
  explicit NetworkNotFoundError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace mx::core
