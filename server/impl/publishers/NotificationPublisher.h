#pragma once

// Sends one free text to the sessions on "notifications/live"; nothing is built while the
// topic has no subscriber. Any thread.

#include <string>
#include <string_view>

#include "INotificationPublisher.h"

namespace mx::ws {

class IWsBroadcaster;
class IWsSubscriptionStore;

inline constexpr const char* kNotificationTopic = "notifications/live";

std::string buildNotificationEvent(std::string_view message);

class NotificationPublisher : public INotificationPublisher {
 public:
  // Neither is owned; both outlive the publisher.
  NotificationPublisher(IWsSubscriptionStore* store, IWsBroadcaster* broadcaster)
      : store_(store), broadcaster_(broadcaster) {}

  void publish(const std::string& message) override;

 private:
  IWsSubscriptionStore* store_;
  IWsBroadcaster* broadcaster_;
};

}  // namespace mx::ws
