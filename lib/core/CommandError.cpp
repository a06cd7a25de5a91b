#include "CommandError.h"

#include <array>

namespace {

template <size_t N>
std::string_view lookup(const std::array<std::string_view, N>& messages, std::string_view unknown,
                        int32_t value) {
  if (value < 0 || size_t(value) >= N) return unknown;
  return messages[size_t(value)];
}

constexpr std::array<std::string_view, 8> kDeviceMessages = {
    "Device does not support this operation",
    "Device not found",
    "Invalid port number",
    "No port found at specified index",
    "Invalid parameter",
    "Request already pending",
    "Failed to schedule command",
    "Device communication is paused for a firmware update",
};
constexpr std::array<std::string_view, 3> kArtNetMessages = {
    "Failed to send Art-Net command",
    "Art-Net request timed out",
    "State did not change after multiple polls",
};
constexpr std::array<std::string_view, 5> kRdmMessages = {
    "Failed to build RDM request", "Failed to send RDM command", "RDM command failed",
    "Device rejected command",     "RDM request timed out",
};
constexpr std::array<std::string_view, 3> kLlrpMessages = {
    "LLRP device not found",
    "Failed to send LLRP command",
    "LLRP request timed out",
};

struct MessageOf {
  std::string_view operator()(DeviceError e) const {
    return lookup(kDeviceMessages, "Unknown device error", int32_t(e));
  }
  std::string_view operator()(ArtNetError e) const {
    return lookup(kArtNetMessages, "Unknown Art-Net error", int32_t(e));
  }
  std::string_view operator()(RdmError e) const {
    return lookup(kRdmMessages, "Unknown RDM error", int32_t(e));
  }
  std::string_view operator()(LlrpError e) const {
    return lookup(kLlrpMessages, "Unknown LLRP error", int32_t(e));
  }
};

}  // namespace

std::string_view commandErrorMessage(const CommandError& error) {
  return std::visit(MessageOf{}, error);
}
