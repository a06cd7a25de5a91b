#pragma once

// The last two stages of a refresh: the ports users see, rebuilt from the raw ports of every
// protocol. No lock: called under the network operation lock.

#include <memory>

class UIDevice;

class IDevicePortResolver {
 public:
  virtual ~IDevicePortResolver() = default;
  // One port per device the controller reaches by IP; a null row is logged and left.
  virtual void updateControllerPorts(std::shared_ptr<UIDevice> controllerRow) = 0;
  virtual void updateDevicesPorts() = 0;
};
