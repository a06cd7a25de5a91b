#pragma once

// Once a period, while the runtime is active: the network refresh, which turns the protocol
// engines' device graph into the device rows, then the live-data rebuild.

#include <cstdint>
#include <functional>

#include "PeriodicTask.h"
#include "PublisherClock.h"

class INetworkController;

namespace mx::ws {

class NetworkRefreshScheduler {
 public:
  using AfterRefresh = std::function<void()>;
  using RuntimeActive = std::function<bool()>;

  static constexpr long long kSlowRefreshMs = 2000;

  // An empty predicate runs every pass; an empty callback is skipped.
  NetworkRefreshScheduler(INetworkController& controller, int64_t periodMs,
                          AfterRefresh afterRefresh, RuntimeActive runtimeActive,
                          PublisherNow now = {});
  ~NetworkRefreshScheduler();
  NetworkRefreshScheduler(const NetworkRefreshScheduler&) = delete;
  NetworkRefreshScheduler& operator=(const NetworkRefreshScheduler&) = delete;

  void start();
  // Not from the loop's own thread.
  void stop();
  // One pass; the loop's body.
  void runPass();

 private:
  INetworkController& controller_;
  AfterRefresh afterRefresh_;
  RuntimeActive runtimeActive_;
  PublisherNow now_;
  PeriodicTask task_;
};

}  // namespace mx::ws
