#pragma once

// The endpoint "/ws": a session per connection with an id of its own, each text frame read
// into an envelope and handed to the router, closed sessions forgotten by the router and the
// subscription store, and the publishers' pushes delivered to the sessions they name.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // Frames still waiting for the fan-out thread are dropped.
  ~WsServer() override;
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // The listener's callbacks for "/ws", bound to this server.
  http::core::WsEndpoint endpoint();

  // Handler thread.
  void handleNewConnection(const http::core::Request& request, const Connection& connection);
  void handleNewMessage(const Connection& connection, const std::string& text, WsMessageType type);
  void handleConnectionClosed(const Connection& connection);

  // Any thread; never waits for a peer.
  void broadcast(const std::vector<std::string>& sessionIds, const std::string& text) override;
  // Queued for the "ws-fanout" thread (started on first use), which finds the sessions; the
  // caller only queues, so a publisher's cost does not grow with the subscribers. Frames keep
  // their order. While frames flow the thread looks for more every 2 ms, so a publisher wakes
  // it only after a quiet second: a wake-up can preempt the publishing thread mid-call.
  void broadcastShared(std::shared_ptr<const std::vector<std::string>> sessionIds,
                       std::shared_ptr<const std::string> text) override;

  std::shared_ptr<WsSession> sessionFor(const Connection& connection);
  void forgetConnection(const Connection& connection);

 private:
  using SharedBroadcast = std::pair<std::shared_ptr<const std::vector<std::string>>,
                                    std::shared_ptr<const std::string>>;
  std::shared_ptr<BeastWsSession> beastSessionFor(const Connection& connection);
  void deliver(const std::vector<std::string>& sessionIds,
               const std::shared_ptr<const std::string>& frame);
  void runFanout();

  std::shared_ptr<WsRouter> router_;
  std::shared_ptr<IWsSubscriptionStore> store_;
  std::shared_ptr<WsPayloadLogger> payloadLogger_;
  std::mutex mutex_;
  std::unordered_map<const http::core::WsConnection*, std::shared_ptr<BeastWsSession>>
      byConnection_;
  std::unordered_map<std::string, std::shared_ptr<BeastWsSession>> byId_;

  std::mutex fanoutMutex_;
  std::condition_variable fanoutWake_;
  std::deque<SharedBroadcast> fanoutQueue_;
  bool fanoutStopping_ = false;
  bool fanoutAsleep_ = false;  // in the untimed wait: the next frame must wake it
  std::thread fanoutThread_;
};

}  // namespace mx::ws
