#include "WsServer.h"

#include <pthread.h>

#include "OVLogging.h"
#include "WsEnvelope.h"
#include "WsPayloadLogger.h"

namespace mx::ws {

namespace {
// Numbers every session of the process; never reset.
std::atomic<std::uint64_t> gSessionCounter{1};
}  // namespace

WsServer::WsServer(std::shared_ptr<WsRouter> router, std::shared_ptr<IWsSubscriptionStore> store,
                   std::shared_ptr<WsPayloadLogger> payloadLogger)
    : router_(std::move(router)),
      store_(std::move(store)),
      payloadLogger_(std::move(payloadLogger)) {}

WsServer::~WsServer() {
  {
    std::lock_guard lock(fanoutMutex_);
    fanoutStopping_ = true;
  }
  fanoutWake_.notify_all();
  if (fanoutThread_.joinable()) fanoutThread_.join();
}

http::core::WsEndpoint WsServer::endpoint() {
  http::core::WsEndpoint endpoint;
  endpoint.path = "/ws";
  endpoint.onOpen = [this](const http::core::Request& request, const Connection& connection) {
    handleNewConnection(request, connection);
  };
  endpoint.onText = [this](const Connection& connection, std::string text) {
    handleNewMessage(connection, text, WsMessageType::Text);
  };
  endpoint.onClose = [this](const Connection& connection) { handleConnectionClosed(connection); };
  return endpoint;
}

std::shared_ptr<BeastWsSession> WsServer::beastSessionFor(const Connection& connection) {
  if (!connection) return nullptr;
  std::lock_guard lock(mutex_);
  if (auto it = byConnection_.find(connection.get()); it != byConnection_.end()) return it->second;
  auto number = gSessionCounter.fetch_add(1);
  auto session = std::make_shared<BeastWsSession>("ws-" + std::to_string(number), connection);
  byConnection_.emplace(connection.get(), session);
  byId_.emplace(session->id(), session);
  return session;
}

std::shared_ptr<WsSession> WsServer::sessionFor(const Connection& connection) {
  return beastSessionFor(connection);
}

void WsServer::forgetConnection(const Connection& connection) {
  if (!connection) return;
  std::lock_guard lock(mutex_);
  auto it = byConnection_.find(connection.get());
  if (it == byConnection_.end()) return;
  byId_.erase(it->second->id());
  byConnection_.erase(it);
}

void WsServer::handleNewConnection(const http::core::Request&, const Connection& connection) {
  if (auto session = sessionFor(connection))
    OVLOG(2).sessionId(session->id()).message("WebSocket connected");
}

void WsServer::handleNewMessage(const Connection& connection, const std::string& text,
                                WsMessageType type) {
  if (type != WsMessageType::Text) return;
  auto session = sessionFor(connection);
  if (!session) return;
  auto envelope = parseEnvelope(text);
  if (payloadLogger_) payloadLogger_->logInbound(session->id(), text, envelope);
  if (!envelope) {
    session->send(makeErrorEnvelope("", "", "BAD_ENVELOPE", "Invalid WS envelope"));
    return;
  }
  if (!router_ || !store_) {
    session->send(makeErrorEnvelope(envelope->id, envelope->op, "ROUTER_UNAVAILABLE",
                                    "WS router not initialized"));
    return;
  }
  // A failure the router or an adapter did not answer must not reach the listener's thread:
  // the client gets the internal error and keeps its session.
  try {
    router_->route(session, *envelope, *store_);
  } catch (const std::exception& e) {
    session->send(makeInternalErrorEnvelope(envelope->id, envelope->op, e.what(),
                                            "WsServer::handleNewMessage"));
  } catch (...) {
    session->send(makeInternalErrorEnvelope(envelope->id, envelope->op, "unknown exception",
                                            "WsServer::handleNewMessage"));
  }
}

void WsServer::handleConnectionClosed(const Connection& connection) {
  auto session = sessionFor(connection);
  if (router_ && session) router_->onSessionClosed(session->id());
  if (store_ && session) store_->removeSession(session->id());
  if (session) OVLOG(2).sessionId(session->id()).message("WebSocket disconnected");
  forgetConnection(connection);
}

void WsServer::broadcast(const std::vector<std::string>& sessionIds, const std::string& text) {
  deliver(sessionIds, std::make_shared<const std::string>(text));
}

void WsServer::broadcastShared(std::shared_ptr<const std::vector<std::string>> sessionIds,
                               std::shared_ptr<const std::string> text) {
  if (!sessionIds || sessionIds->empty() || !text) return;
  std::lock_guard lock(fanoutMutex_);
  if (fanoutStopping_) return;
  fanoutQueue_.emplace_back(std::move(sessionIds), std::move(text));
  if (!fanoutThread_.joinable()) fanoutThread_ = std::thread([this] { runFanout(); });
  if (fanoutAsleep_) fanoutWake_.notify_one();
}

void WsServer::runFanout() {
  pthread_setname_np(pthread_self(), "ws-fanout");
  constexpr auto kPollEvery = std::chrono::milliseconds(2);
  constexpr auto kQuietAfter = std::chrono::seconds(1);
  auto lastFrame = std::chrono::steady_clock::now();
  std::unique_lock lock(fanoutMutex_);
  while (true) {
    auto ready = [this] { return fanoutStopping_ || !fanoutQueue_.empty(); };
    if (std::chrono::steady_clock::now() - lastFrame < kQuietAfter) {
      fanoutWake_.wait_for(lock, kPollEvery, ready);
    } else {
      fanoutAsleep_ = true;
      fanoutWake_.wait(lock, ready);
      fanoutAsleep_ = false;
    }
    if (fanoutStopping_) return;
    if (fanoutQueue_.empty()) continue;
    lastFrame = std::chrono::steady_clock::now();
    std::deque<SharedBroadcast> batch;
    batch.swap(fanoutQueue_);
    lock.unlock();
    for (const auto& [ids, frame] : batch) {
      try {
        deliver(*ids, frame);
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).message("WebSocket fan-out failed");
      }
    }
    lock.lock();
  }
}

void WsServer::deliver(const std::vector<std::string>& sessionIds,
                       const std::shared_ptr<const std::string>& frame) {
  std::vector<std::shared_ptr<BeastWsSession>> recipients;
  recipients.reserve(sessionIds.size());
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : sessionIds)
      if (auto it = byId_.find(id); it != byId_.end()) recipients.push_back(it->second);
  }
  if (recipients.empty()) return;
  std::vector<Connection> connections;
  connections.reserve(recipients.size());
  for (const auto& session : recipients)
    if (session->isOpen()) connections.push_back(session->connection());
  http::core::sendSharedToAll(connections, frame, periodicPushKey(*frame));
}

}  // namespace mx::ws
