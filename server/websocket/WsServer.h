#pragma once

// The endpoint "/ws": a session per connection with an id of its own, each text frame read
// into an envelope and handed to the router, closed sessions forgotten by the router and the
// subscription store, and the publishers' pushes delivered to the sessions they name.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BeastWsSession.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "WebSocket.h"
#include "WsRouter.h"

namespace mx::ws {

class WsPayloadLogger;

enum class WsMessageType { Text, Binary };

class WsServer : public IWsBroadcaster {
 public:
  using Connection = std::shared_ptr<http::core::WsConnection>;

  WsServer(std::shared_ptr<WsRouter> router, std::shared_ptr<IWsSubscriptionStore> store,
           std::shared_ptr<WsPayloadLogger> payloadLogger = nullptr);

  // The listener's callbacks for "/ws", bound to this server.
  http::core::WsEndpoint endpoint();

  // Handler thread.
  void handleNewConnection(const http::core::Request& request, const Connection& connection);
  void handleNewMessage(const Connection& connection, const std::string& text, WsMessageType type);
  void handleConnectionClosed(const Connection& connection);

  // Any thread; never waits for a peer.
  void broadcast(const std::vector<std::string>& sessionIds, const std::string& text) override;

  std::shared_ptr<WsSession> sessionFor(const Connection& connection);
  void forgetConnection(const Connection& connection);

 private:
  std::shared_ptr<BeastWsSession> beastSessionFor(const Connection& connection);

  std::shared_ptr<WsRouter> router_;
  std::shared_ptr<IWsSubscriptionStore> store_;
  std::shared_ptr<WsPayloadLogger> payloadLogger_;
  std::mutex mutex_;
  std::unordered_map<const http::core::WsConnection*, std::shared_ptr<BeastWsSession>>
      byConnection_;
  std::unordered_map<std::string, std::shared_ptr<BeastWsSession>> byId_;
};

}  // namespace mx::ws
