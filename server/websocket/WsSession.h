#pragma once

// One client connection on "/ws", as the router, the adapters and the publishers see it.

#include <string>

namespace mx::ws {

class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual const std::string& id() const = 0;       // "ws-" + a number, never reused in a process
  virtual void send(const std::string& text) = 0;  // queues one text frame
  virtual bool isOpen() const = 0;
};

}  // namespace mx::ws
