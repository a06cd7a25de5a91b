#pragma once

// Which session follows which topic.

#include <string>
#include <vector>

namespace mx::ws {

class IWsSubscriptionStore {
 public:
  virtual ~IWsSubscriptionStore() = default;
  // True when the session now follows the topic (also when it already did).
  virtual bool subscribe(const std::string& topic, const std::string& sessionId) = 0;
  virtual void unsubscribe(const std::string& topic, const std::string& sessionId) = 0;
  virtual void removeSession(const std::string& sessionId) = 0;
  virtual std::vector<std::string> subscribers(const std::string& topic) = 0;
};

}  // namespace mx::ws
