#pragma once

// Sends one frame to a list of sessions; the publishers push through it.

#include <string>
#include <vector>

namespace mx::ws {

class IWsBroadcaster {
 public:
  virtual ~IWsBroadcaster() = default;
  virtual void broadcast(const std::vector<std::string>& sessionIds, const std::string& text) = 0;
};

}  // namespace mx::ws
