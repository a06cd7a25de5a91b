#pragma once

// Pushes the tracker's property-update moments (start, progress, completion) to the sessions
// on "device/update/completed". Runs on the caller's thread with no lock of its own: the store
// and the broadcaster are thread-safe, and broadcasting only queues.

#include <string>
#include <string_view>

#include "IDeviceUpdateEventPublisher.h"
#include "PropertyUpdateTracker.h"

namespace mx::ws {

class IWsBroadcaster;
class IWsSubscriptionStore;

inline constexpr const char* kDeviceUpdateTopic = "device/update/completed";

// "success", "partial_success", "timeout"; "failure" for anything else.
std::string_view updateResultText(RequestStatus status);
// "[name=result, ...]".
std::string formatFieldResults(const std::vector<PropertyFieldResult>& fields);
// The event envelope; also the replay a new subscriber gets.
std::string buildDeviceUpdateEvent(const PropertyUpdateRecord& record, bool completed);

class DeviceUpdateEventPublisher : public IDeviceUpdateEventPublisher {
 public:
  // Neither is owned; both outlive the publisher.
  DeviceUpdateEventPublisher(IWsSubscriptionStore* store, IWsBroadcaster* broadcaster)
      : store_(store), broadcaster_(broadcaster) {}

  void publishStarted(const PropertyUpdateRecord& record) override { publish(record, false); }
  void publishProgress(const PropertyUpdateRecord& record) override { publish(record, false); }
  void publishCompleted(const PropertyUpdateRecord& record) override { publish(record, true); }

  void publish(const PropertyUpdateRecord& record, bool completed);

 private:
  IWsSubscriptionStore* store_;
  IWsBroadcaster* broadcaster_;
};

}  // namespace mx::ws
