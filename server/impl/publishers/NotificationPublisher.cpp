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
  auto subscribers = store_->subscriberList(kNotificationTopic);
  if (subscribers->empty()) return;
  broadcaster_->broadcastShared(
      std::move(subscribers), std::make_shared<const std::string>(buildNotificationEvent(message)));
}

}  // namespace mx::ws
