#pragma once

// The one store of the device rows of a running server, as its readers reach it. Not
// thread-safe: every call is made under the network operation lock, and the rows it hands out
// are its own, changed by callers only under that lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UIDevice.h"

enum class DisconnectMode : int32_t {
  KeepPorts = 0,
  ClearPorts = 1,
};

class IDeviceRegistry {
 public:
  virtual ~IDeviceRegistry() = default;

  // Whether the current view holds the id.
  virtual bool hasDevice(const std::string& id) const = 0;
  // The current row of the id; the known view is not consulted.
  virtual std::optional<std::shared_ptr<UIDevice>> getDevice(const std::string& id) const = 0;
  // The id of a current row whose rdmUid equals the text byte for byte.
  virtual std::optional<std::string> findDevice(const std::string& rdmUid) const = 0;
  // Every current row, in no particular order.
  virtual std::vector<std::shared_ptr<UIDevice>> allDevices() const = 0;
  // Copies of the known rows that are not current: seen before or stored, and absent now.
  virtual std::vector<UIDevice> missingDevices() const = 0;
  virtual uint64_t deviceCount() const = 0;
  // Stores the row in both views; an id already current is refused with a warning.
  virtual void addDevice(std::shared_ptr<UIDevice> device) = 0;
  // Takes the id out of the current view only; the known view keeps its row.
  virtual void removeDevice(const std::string& id) = 0;
  // Applies the disconnect reset to the id's rows, once per distinct row.
  virtual void markDisconnected(const std::string& id, DisconnectMode mode) = 0;
  // Empties both views and the new-device list.
  virtual void clear() = 0;
  virtual void clearChangedIds() = 0;
  // Whether the known view lacks the id: a first discovery rather than a reconnection.
  virtual bool isUnknown(const std::string& id) const = 0;
  // The ids added for the first time since the list was last cleared, in order.
  virtual std::vector<std::string> changedIds() const = 0;
  // Whether a row under the id was confirmed: a known confirmed row, or one confirmed before
  // the last clear and not found since.
  virtual bool wasConfirmed(const std::string& id) const {
    (void)id;
    return false;
  }
};
