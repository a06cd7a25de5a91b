#pragma once

#include <string>
#include <vector>

// Sends texts to open WebSocket sessions.
class IWsBroadcaster {
 public:
  virtual ~IWsBroadcaster() = default;
  // Sends `text` to every open session of the list.
  virtual void broadcast(const std::string& text, const std::vector<std::string>& sessionIds) = 0;
};
