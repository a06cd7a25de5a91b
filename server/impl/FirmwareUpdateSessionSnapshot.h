#pragma once

// The firmware update session of one device as the device controller reports it; result is
// empty while no result is known.

#include <cstdint>
#include <string>

namespace mx::impl {

struct FirmwareUpdateSessionSnapshot {
  std::string deviceId;
  std::string requestId;
  std::string kind;
  std::string stage;
  std::string phase;
  std::string result;
  std::string message;
  std::string ipAddress;
  std::string firmwareVersion;
  std::string webVersion;
  std::string connectionStatus;
  uint32_t progress = 0;  // percent

  bool operator==(const FirmwareUpdateSessionSnapshot&) const = default;
};

}  // namespace mx::impl
