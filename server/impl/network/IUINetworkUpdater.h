#pragma once

#include <chrono>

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
};
