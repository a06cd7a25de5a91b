#pragma once

namespace util {

// Gives access to the device record an engine presents as itself.
template <class T>
class ILocalDeviceManager {
 public:
  virtual ~ILocalDeviceManager() = default;
  virtual T* getLocalDevice() = 0;
};

}  // namespace util
