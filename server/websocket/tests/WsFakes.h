#pragma once

// Fake sessions and adapters for the router and server tests.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IWsHandler.h"
#include "WsSession.h"

namespace mx::ws::test {

class FakeSession : public WsSession {
 public:
  explicit FakeSession(std::string id = "ws-t") : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  void send(const std::string& text) override { sent.push_back(text); }
  bool isOpen() const override { return open; }

  std::vector<std::string> sent;
  bool open = true;

 private:
  std::string id_;
};

// Records what reaches it; the log is shared so that the order across adapters shows.
class FakeHandler : public IWsHandler {
 public:
  FakeHandler(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                      IWsSubscriptionStore& store) override {
    log_->push_back(name_ + " " + envelope.op);
    if (onEnvelope) onEnvelope(session, envelope, store);
  }
  void onSessionClosed(const std::string& sessionId) override {
    log_->push_back(name_ + " closed " + sessionId);
    if (onClosed) onClosed(sessionId);
  }

  std::function<void(const std::shared_ptr<WsSession>&, const WsEnvelope&, IWsSubscriptionStore&)>
      onEnvelope;
  std::function<void(const std::string&)> onClosed;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

}  // namespace mx::ws::test
