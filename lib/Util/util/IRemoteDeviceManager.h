#pragma once

namespace util {

// An engine's table of remote devices. A table that erases a record attached to a unified
// device detaches it first (UnifiedDeviceManager::detachDeviceInfo).
template <class Key, class Value, class Container>
class IRemoteDeviceManager {
 public:
  virtual ~IRemoteDeviceManager() = default;
  // The value of the first entry with the key, or null.
  virtual Value* getRemoteDevice(const Key& key) = 0;
  virtual Container& getRemoteDevices() = 0;
  virtual void clearRemoteDevices() = 0;
};

}  // namespace util
