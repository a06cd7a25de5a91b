#include "ServerStatusPublisher.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "INetworkController.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "OVLogging.h"
#include "PublisherClock.h"
#include "WsEnvelope.h"

namespace mx::ws {

namespace {
constexpr const char* kTopic = "server/status";
}

const char* serverStatusText(int32_t status) {
  switch (status) {
    case kServerIdle:
      return "IDLE";
    case kServerStarting:
      return "STARTING";
    case kServerResetting:
      return "RESETTING";
    default:
      return "RUNNING";
  }
}

ServerStatusPublisher::ServerStatusPublisher(INetworkController& controller,
                                             IWsSubscriptionStore& store,
                                             IWsBroadcaster& broadcaster, int64_t periodMs)
    : controller_(controller),
      store_(store),
      broadcaster_(broadcaster),
      task_([this] { runPass(); }, periodMs, "srv-status") {}

ServerStatusPublisher::~ServerStatusPublisher() { stop(); }

void ServerStatusPublisher::start() { task_.start(); }
void ServerStatusPublisher::stop() { task_.stop(); }

std::string ServerStatusPublisher::buildFrame(int32_t status) {
  return writeEnvelope("", kTopic, {{"status", serverStatusText(status)}}, "response");
}

void ServerStatusPublisher::runPass() {
  nameCurrentThread("srv-status");
  try {
    publishIfChanged();
  } catch (const std::exception& e) {
    OVLOG(4).error(e.what()).message("server/status publish error");
  } catch (...) {
    OVLOG(4).message("server/status publish error: unknown exception");
  }
}

void ServerStatusPublisher::publishIfChanged() {
  auto subscribers = store_.subscribers(kTopic);
  if (subscribers.empty()) {
    // Whoever subscribes next gets the status, changed or not.
    lastSubscribers_.clear();
    return;
  }
  const int32_t status = controller_.state();
  const bool subscribersChanged = !published_ || subscribers != lastSubscribers_;
  const bool statusChanged = !published_ || status != lastStatus_;
  if (!subscribersChanged && !statusChanged) return;
  broadcaster_.broadcast(subscribers, buildFrame(status));
  lastStatus_ = status;
  lastSubscribers_ = std::move(subscribers);
  published_ = true;
}

}  // namespace mx::ws
