#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

class IArtNetPacketSender;

// Turns the unified device graph into the device registry's rows, once per view refresh.
class IUINetworkUpdater {
 public:
  virtual ~IUINetworkUpdater() = default;
  // One cycle; the caller holds the network operation lock.
  virtual void update() = 0;
  virtual std::chrono::system_clock::time_point lastUpdateStartTime() const = 0;
  virtual std::chrono::system_clock::time_point lastUpdateEndTime() const = 0;
  // Not owned; null until the runtime installs one.
  virtual void setArtNetPacketSender(IArtNetPacketSender* sender) = 0;
  // By link name, the devices the last complete cycle found heard on that link. Safe to call
  // from any thread.
  virtual std::map<std::string, size_t> devicesFoundByLink() const { return {}; }
};
