#pragma once

// Sends the live-data document on "network/live" to its subscribers once a period while the
// runtime is active, one frame text for all of them, and writes a digest of the document to
// the log every 30 s.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "PeriodicTask.h"
#include "PublisherClock.h"

class INetworkLiveProvider;

namespace mx::ws {

class IWsBroadcaster;
class IWsSubscriptionStore;

class NetworkLivePublisher {
 public:
  using RuntimeActive = std::function<bool()>;

  static constexpr long long kSlowPassMs = 500;
  static constexpr auto kLogEvery = std::chrono::seconds(30);

  NetworkLivePublisher(INetworkLiveProvider& liveProvider, IWsSubscriptionStore& store,
                       IWsBroadcaster& broadcaster, int64_t periodMs, RuntimeActive runtimeActive,
                       PublisherNow now = {});
  ~NetworkLivePublisher();
  NetworkLivePublisher(const NetworkLivePublisher&) = delete;
  NetworkLivePublisher& operator=(const NetworkLivePublisher&) = delete;

  // Each start begins with "publish begin" and the digest not yet logged.
  void start();
  // Not from the loop's own thread.
  void stop();
  // One pass; the loop's body.
  void runPass();
  // One broadcast to the subscribers read now; nothing is read or built without any.
  void publishSnapshot();

  // {"devices": [...], "disconnected": [...]} of a live-data document's JSON.
  static nlohmann::json summarizeLiveData(const nlohmann::json& liveData);
  static nlohmann::json summarizeDevices(const nlohmann::json& devices);

 private:
  static bool due(const std::optional<PublisherClock::time_point>& last,
                  PublisherClock::time_point now);

  INetworkLiveProvider& liveProvider_;
  IWsSubscriptionStore& store_;
  IWsBroadcaster& broadcaster_;
  RuntimeActive runtimeActive_;
  PublisherNow now_;
  // Touched only by the loop's thread (and by start while it is stopped).
  std::optional<PublisherClock::time_point> lastBeginLog_;
  std::optional<PublisherClock::time_point> lastSnapshotLog_;
  PeriodicTask task_;
};

}  // namespace mx::ws
