#pragma once

// The session over one connection of the listener. The connection's address is the
// server's table key for it.

#include <memory>
#include <string>

#include "WebSocket.h"
#include "WsSession.h"

namespace mx::ws {

class BeastWsSession : public WsSession {
 public:
  BeastWsSession(std::string id, std::shared_ptr<http::core::WsConnection> connection)
      : id_(std::move(id)), connection_(std::move(connection)) {}

  const std::string& id() const override { return id_; }
  void send(const std::string& text) override {
    if (connection_) connection_->send(text);
  }
  bool isOpen() const override { return connection_ && connection_->isOpen(); }

  const std::shared_ptr<http::core::WsConnection>& connection() const { return connection_; }

 private:
  std::string id_;
  std::shared_ptr<http::core::WsConnection> connection_;
};

}  // namespace mx::ws
