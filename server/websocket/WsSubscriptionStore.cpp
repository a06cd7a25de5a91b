#include "WsSubscriptionStore.h"

namespace mx::ws {

namespace {
using Table = std::unordered_map<std::string, std::unordered_set<std::string>>;

void eraseMember(Table& table, const std::string& key, const std::string& member) {
  auto it = table.find(key);
  if (it == table.end()) return;
  it->second.erase(member);
  if (it->second.empty()) table.erase(it);
}
}  // namespace

bool WsSubscriptionStore::subscribe(const std::string& topic, const std::string& sessionId) {
  if (topic.empty() || topic.size() > maxTopicLength || sessionId.empty()) return false;
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(sessionId);
  if (session != sessions_.end()) {
    if (session->second.count(topic)) {
      if (topics_[topic].insert(sessionId).second) lists_.erase(topic);
      return true;
    }
    if (session->second.size() >= maxTopicsPerSession) return false;
  }
  topics_[topic].insert(sessionId);
  sessions_[sessionId].insert(topic);
  lists_.erase(topic);
  return true;
}

void WsSubscriptionStore::unsubscribe(const std::string& topic, const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  eraseMember(topics_, topic, sessionId);
  eraseMember(sessions_, sessionId, topic);
  lists_.erase(topic);
}

void WsSubscriptionStore::removeSession(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(sessionId);
  if (session == sessions_.end()) return;
  for (const auto& topic : session->second) {
    eraseMember(topics_, topic, sessionId);
    lists_.erase(topic);
  }
  sessions_.erase(session);
}

std::vector<std::string> WsSubscriptionStore::subscribers(const std::string& topic) {
  return *subscriberList(topic);
}

std::vector<std::string> WsSubscriptionStore::topics() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(topics_.size());
  for (const auto& [topic, members] : topics_) {
    if (!members.empty()) out.push_back(topic);
  }
  return out;
}

std::shared_ptr<const std::vector<std::string>> WsSubscriptionStore::subscriberList(
    const std::string& topic) {
  std::lock_guard lock(mutex_);
  if (auto cached = lists_.find(topic); cached != lists_.end()) return cached->second;
  auto members = topics_.find(topic);
  auto list = members == topics_.end() ? std::make_shared<const std::vector<std::string>>()
                                       : std::make_shared<const std::vector<std::string>>(
                                             members->second.begin(), members->second.end());
  // Only topics someone follows are kept, so probing unknown topics cannot grow the table.
  if (!list->empty()) lists_.emplace(topic, list);
  return list;
}

}  // namespace mx::ws
