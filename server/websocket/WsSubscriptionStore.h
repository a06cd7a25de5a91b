#pragma once

// The topics each session follows, bounded per client: a topic is at most 256 bytes and a
// session follows at most 128 topics.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "IWsSubscriptionStore.h"

namespace mx::ws {

class WsSubscriptionStore : public IWsSubscriptionStore {
 public:
  WsSubscriptionStore() = default;

  bool subscribe(const std::string& topic, const std::string& sessionId) override;
  void unsubscribe(const std::string& topic, const std::string& sessionId) override;
  void removeSession(const std::string& sessionId) override;
  std::vector<std::string> subscribers(const std::string& topic) override;
  std::vector<std::string> topics() override;
  std::shared_ptr<const std::vector<std::string>> subscriberList(const std::string& topic) override;

  const std::size_t maxTopicLength = 256;
  const std::size_t maxTopicsPerSession = 128;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> topics_;
  std::unordered_map<std::string, std::unordered_set<std::string>> sessions_;
  // Made on demand, dropped when the topic's members change.
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::string>>> lists_;
};

}  // namespace mx::ws
