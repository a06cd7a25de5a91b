#pragma once

#include <stdexcept>

namespace mx::core {

// An unknown group, network interface or missing active Rig; the text is the reply's.
class NetworkNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mx::core
