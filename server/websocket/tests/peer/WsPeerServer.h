#pragma once

// The listener with the real WsServer, router and store behind "/ws", and one test adapter
// for all three prefixes, for python3-websockets and chromium to talk to. Test routes:
// POST /test/push {"topic","kind":"event"|"periodic","bytes","count","intervalMs"} broadcasts
// from a thread of its own and answers when done; GET /test/subscribers?topic=T counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "HttpCore.h"
#include "WsEnvelope.h"
#include "WsRouter.h"
#include "WsServer.h"
#include "WsSubscriptionStore.h"

namespace mx::ws::peer {

namespace core = mx::http::core;

class TestAdapter : public IWsHandler {
 public:
  explicit TestAdapter(std::atomic<bool>& runtimeActive) : runtimeActive_(runtimeActive) {}

  void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                      IWsSubscriptionStore& store) override {
    const auto& op = envelope.op;
    if (envelope.type == "subscribe") {
      if (!store.subscribe(op, session->id()))
        return session->send(makeErrorEnvelope(envelope.id, op, "BAD_SUBSCRIPTION",
                                               "Invalid or excessive subscription"));
      return session->send(ack(envelope, "subscribed"));
    }
    if (envelope.type == "unsubscribe") {
      store.unsubscribe(op, session->id());
      return session->send(ack(envelope, "unsubscribed"));
    }
    if (op == "network/throw") throw std::runtime_error("test adapter failure");
    if (op == "server/config") {
      auto payload = nlohmann::json::parse(envelope.payload.empty() ? "{}" : envelope.payload);
      runtimeActive_ = payload.value("active", runtimeActive_.load());
      return session->send(ack(envelope, "configured"));
    }
    if (op == "server/status")
      return session->send(
          writeEnvelope(envelope.id, op, nlohmann::json{{"session", session->id()}}, "response"));
    session->send(ack(envelope, "served"));
  }
  void onSessionClosed(const std::string&) override {}

 private:
  static std::string ack(const WsEnvelope& envelope, const char* text) {
    return writeEnvelope(envelope.id, envelope.op, nlohmann::json{{"ack", text}}, "response");
  }
  std::atomic<bool>& runtimeActive_;
};

class WsPeerServer {
 public:
  explicit WsPeerServer(std::filesystem::path publicRoot = {}, core::ServerLimits limits = {}) {
    store_ = std::make_shared<WsSubscriptionStore>();
    auto adapter = std::make_shared<TestAdapter>(runtimeActive_);
    router_ = std::make_shared<WsRouter>(adapter, adapter, adapter,
                                         [this] { return runtimeActive_.load(); });
    server_ = std::make_shared<WsServer>(router_, store_);
    core_ = std::make_unique<core::HttpCore>(limits, core::AccessPolicy{});
    core_->setWebSocket(server_->endpoint());
    if (!publicRoot.empty()) {
      core::StaticMount mount;
      mount.root = publicRoot;
      core_->mountStatic(mount);
    }
    addTestRoutes();
    core_->listen("127.0.0.1", 0);
    runner_ = std::thread([this] { core_->run(); });
  }
  ~WsPeerServer() {
    core_->quit();
    runner_.join();
    std::lock_guard lock(pushersMutex_);
    for (auto& t : pushers_) t.join();
  }

  std::uint16_t port() const { return core_->localPort(); }
  WsSubscriptionStore& store() { return *store_; }
  core::HttpCore& core() { return *core_; }

 private:
  void addTestRoutes() {
    core_->router().add({core::Method::Post}, "/test/push",
                        [this](const core::Request& q, core::Reply reply) {
                          auto order = nlohmann::json::parse(q.body);
                          std::lock_guard lock(pushersMutex_);
                          pushers_.emplace_back([this, order, reply] { push(order, reply); });
                        });
    core_->router().add(
        {core::Method::Get}, "/test/subscribers",
        [this](const core::Request& q, core::Reply reply) {
          auto topic = q.queryParam("topic").value_or("");
          reply(core::Response::json(
              200, "{\"count\":" + std::to_string(store_->subscribers(topic).size()) + "}"));
        });
  }

  // A publisher thread: the frames go through WsServer::broadcast as the real ones will.
  void push(const nlohmann::json& order, const core::Reply& reply) {
    auto topic = order.value("topic", std::string("topic"));
    bool periodic = order.value("kind", std::string("event")) == "periodic";
    auto bytes = order.value("bytes", 16);
    auto count = order.value("count", 1);
    auto interval = std::chrono::milliseconds(order.value("intervalMs", 0));
    std::string fill(static_cast<std::size_t>(bytes), 'x');
    for (int i = 0; i < count; ++i) {
      auto frame = writeEnvelope("", topic, nlohmann::json{{"fill", fill}, {"seq", i}},
                                 periodic ? "response" : "event");
      server_->broadcast(store_->subscribers(topic), frame);
      if (interval.count()) std::this_thread::sleep_for(interval);
    }
    reply(core::Response::json(200, "{\"pushed\":" + std::to_string(count) + "}"));
  }

  std::atomic<bool> runtimeActive_{false};
  std::shared_ptr<WsSubscriptionStore> store_;
  std::shared_ptr<WsRouter> router_;
  std::shared_ptr<WsServer> server_;
  std::unique_ptr<core::HttpCore> core_;
  std::thread runner_;
  std::mutex pushersMutex_;
  std::vector<std::thread> pushers_;
};

}  // namespace mx::ws::peer
