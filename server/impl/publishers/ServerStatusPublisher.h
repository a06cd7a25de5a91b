#pragma once

// Sends the server status on "server/status" to its subscribers whenever the status or the
// list of subscribers changed, looking every 500 ms.

#include <cstdint>
#include <string>
#include <vector>

#include "PeriodicTask.h"

class INetworkController;

namespace mx::ws {

class IWsBroadcaster;
class IWsSubscriptionStore;

// "IDLE", "STARTING", "RESETTING", else "RUNNING".
const char* serverStatusText(int32_t status);

class ServerStatusPublisher {
 public:
  static constexpr int64_t kPeriodMs = 500;

  ServerStatusPublisher(INetworkController& controller, IWsSubscriptionStore& store,
                        IWsBroadcaster& broadcaster, int64_t periodMs = kPeriodMs);
  ~ServerStatusPublisher();
  ServerStatusPublisher(const ServerStatusPublisher&) = delete;
  ServerStatusPublisher& operator=(const ServerStatusPublisher&) = delete;

  void start();
  // Not from the loop's own thread.
  void stop();
  // One pass; the loop's body.
  void publishIfChanged();

  static std::string buildFrame(int32_t status);

 private:
  void runPass();

  INetworkController& controller_;
  IWsSubscriptionStore& store_;
  IWsBroadcaster& broadcaster_;
  // Touched only by the loop's thread.
  int32_t lastStatus_ = 1;
  std::vector<std::string> lastSubscribers_;
  bool published_ = false;
  PeriodicTask task_;
};

}  // namespace mx::ws
