#pragma once

#include <string>
#include <vector>

// The WebSocket sessions' topic subscriptions.
class IWsSubscriptionStore {
 public:
  virtual ~IWsSubscriptionStore() = default;
  // The ids of the sessions subscribed to the topic.
  virtual std::vector<std::string> subscribers(const std::string& topic) const = 0;
};
