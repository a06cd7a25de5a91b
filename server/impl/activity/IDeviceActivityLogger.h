#pragma once

#include "DeviceActivityEvent.h"

// Where device activity is reported. Called from the refresh and the command pipeline's
// threads; implementations take no lock of the caller's.
class IDeviceActivityLogger {
 public:
  virtual void onEvent(DeviceActivityEvent event) = 0;
  virtual ~IDeviceActivityLogger() = default;
};
