#pragma once

// Sends one frame to a list of sessions; the publishers push through it.

#include <memory>
#include <string>
#include <vector>

namespace mx::ws {

class IWsBroadcaster {
 public:
  virtual ~IWsBroadcaster() = default;
  virtual void broadcast(const std::vector<std::string>& sessionIds, const std::string& text) = 0;
  // The same with both shared, for a caller that must not wait for the delivery: the server
  // hands them to a thread of its own. By default delivered at once.
  virtual void broadcastShared(std::shared_ptr<const std::vector<std::string>> sessionIds,
                               std::shared_ptr<const std::string> text) {
    if (sessionIds && text) broadcast(*sessionIds, *text);
  }
};

}  // namespace mx::ws
