#include "NotificationPublisher.h"

#include <nlohmann/json.hpp>

#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "WsEnvelope.h"

namespace mx::ws {

std::string buildNotificationEvent(std::string_view message) {
  return writeEventEnvelope(kNotificationTopic, {{"message", message}});
}

void NotificationPublisher::publish(const std::string& message) {
  const auto subscribers = store_->subscribers(kNotificationTopic);
  if (subscribers.empty()) return;
  broadcaster_->broadcast(subscribers, buildNotificationEvent(message));
}

}  // namespace mx::ws
