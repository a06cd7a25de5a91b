#pragma once

// Which session follows which topic.

#include <memory>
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
  // Every topic some session follows.
  virtual std::vector<std::string> topics() { return {}; }
  // The same ids as one shared, read-only list; the store keeps a list per topic until the
  // topic changes, so a publisher does not copy every id for each event.
  virtual std::shared_ptr<const std::vector<std::string>> subscriberList(const std::string& topic) {
    return std::make_shared<const std::vector<std::string>>(subscribers(topic));
  }
};

}  // namespace mx::ws
