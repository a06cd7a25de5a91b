#pragma once

// The WebSocket side of the DMX universe monitor in the peer tests: one session "s1" watching
// the topics the test gives, and a broadcaster that keeps every document sent.

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"

namespace dmx_test {

class Subscriptions : public IWsSubscriptionStore {
 public:
  std::vector<std::string> subscribers(const std::string& topic) const override {
    std::lock_guard lock(mutex);
    return topics.contains(topic) ? std::vector<std::string>{"s1"} : std::vector<std::string>{};
  }
  void set(std::set<std::string> watched) {
    std::lock_guard lock(mutex);
    topics = std::move(watched);
  }
  mutable std::mutex mutex;
  std::set<std::string> topics;
};

class Broadcaster : public IWsBroadcaster {
 public:
  void broadcast(const std::string& text, const std::vector<std::string>&) override {
    std::lock_guard lock(mutex);
    documents.push_back(nlohmann::json::parse(text));
  }
  // Whether a document of the protocol carried `slots` as its first levels.
  bool carried(const std::string& protocol, const std::vector<int>& slots) {
    std::lock_guard lock(mutex);
    for (const nlohmann::json& document : documents) {
      const nlohmann::json& payload = document["payload"];
      if (payload.value("protocol", "") != protocol || !payload["slots"].is_array()) continue;
      if (payload["slots"].size() < slots.size()) continue;
      bool same = true;
      for (size_t i = 0; i < slots.size(); ++i) same = same && payload["slots"][i] == slots[i];
      if (same) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<nlohmann::json> documents;
};

}  // namespace dmx_test
