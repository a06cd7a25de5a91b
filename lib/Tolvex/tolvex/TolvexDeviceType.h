#pragma once

// Model checks on the device type text of a node's settings page.

#include <string_view>

namespace tolvex {

// True exactly for "TOLVEX Pellow", byte for byte.
bool isPellowDeviceType(std::string_view deviceType);

}  // namespace tolvex
