#pragma once

#include <cstdint>

namespace util {

// A table of devices that expire when silent.
class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // `now`: the process clock in microseconds.
  virtual void checkDevicesForTimeouts(int64_t now) = 0;
};

}  // namespace util
