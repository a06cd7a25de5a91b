#pragma once

// An unknown group, network interface or rig, or no active rig; the adapters answer 404 with
// the text.

#include <stdexcept>
#include <string>

namespace mx::core {

class NetworkNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mx::core
