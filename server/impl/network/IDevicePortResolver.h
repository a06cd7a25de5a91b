#pragma once

// Computes the user-facing ports of the rows from what the protocols report, as the last two
// stages of a view refresh (under the network operation lock).

#include <memory>

class UIDevice;

class IDevicePortResolver {
 public:
  virtual ~IDevicePortResolver() = default;
  // One port per device the controller reaches by IP; a null row is reported and left.
  virtual void updateControllerPorts(std::shared_ptr<UIDevice> controllerRow) = 0;
  virtual void updateDevicesPorts() = 0;
};
