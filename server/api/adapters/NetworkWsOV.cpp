/*
 * Serves network topics and requests over WebSocket. handleEnvelope sorts messages by type: a
 * subscription is entered in the store, offered to the DMX monitor where it concerns a universe,
 * acknowledged, and then followed by a first frame if the topic has one. A request is matched by
 * its op to one operation, whose result or exception becomes a response or error frame. The core
 * and the monitor are reached through small interfaces, with the adapters for the real ones
 * defined here. The monitor can be replaced at run time, so it is read and written under a mutex.
 */
#include "NetworkWsOV.h"

#include <nlohmann/json.hpp>

#include "DmxUniverseMonitor.h"
#include "MonotonicClock.h"
#include "NetworkApiOV.h"
#include "OVLogging.h"
#include "WsHelpers.h"

using mx::ws::WsEnvelope;
using mx::ws::WsSession;
namespace helpers = mx::ws::ws_helpers;

namespace {

constexpr const char* kLiveTopic = "network/live";
// The code for a refusal by the store, and the fallback when the monitor refuses or throws without
// giving a code.
constexpr const char* kBadSubscription = "BAD_SUBSCRIPTION";
constexpr const char* kMonitorFailed = "Failed to monitor DMX universe";
constexpr const char* kUnknownError = "Unknown error";

// Forwards each operation to the core unchanged. It keeps a plain reference, so the core must
// outlive this object and the NetworkWsOV that holds it.
class CoreOperations : public mx::ws::INetworkWsOperations {
 public:
  explicit CoreOperations(mx::core::NetworkApiOV& api) : api_(api) {}
  LiveDataPtr getLiveData() override { return api_.getLiveData(); }
  // Overrides the default below, so the text comes straight from the core instead of being
  // serialized from getLiveData() on each call.
  std::shared_ptr<const std::string> getLiveDataText() override { return api_.getLiveDataText(); }
  MessageStatusResponse networkRediscoverPost(
      const mx::ws::NetworkApiWsBase::FasterDiscoveryRequest& request) override {
    return api_.networkRediscoverPost(request);
  }
  MessageStatusResponse networkStopDiscoveryPost() override {
    return api_.networkStopDiscoveryPost();
  }
  MessageStatusResponse networkResetPost() override { return api_.networkResetPost(); }
  MessageStatusResponse applyDeviceReorder(const mx::ws::NetworkApiWsBase::EditDeviceOrder& order,
                                           const std::string& requestId) override {
    return api_.applyDeviceReorder(order, requestId);
  }

 private:
  mx::core::NetworkApiOV& api_;
};

// Fits DmxUniverseMonitor to the topic monitor interface. The pointer is used without a check, so
// it must not be null; setDmxUniverseMonitor wraps only a real one.
class UniverseMonitor : public mx::ws::IDmxTopicMonitor {
 public:
  explicit UniverseMonitor(std::shared_ptr<DmxUniverseMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  Result subscribe(const std::string& topic, const std::string& sessionId) override {
    auto result = monitor_->subscribe(topic, sessionId);
    // The monitor has a result type of its own, so the three fields are carried over one by one.
    return {result.ok, result.code, result.message};
  }
  std::string overviewFrame() override { return monitor_->buildOverviewEnvelope(monotonicNanos()); }

 private:
  std::shared_ptr<DmxUniverseMonitor> monitor_;
};

}  // namespace

// Default for implementations that supply only getLiveData(). It serializes the whole document on
// each call and gives "{}" when there is none, so the result is never null. dump() throws on text
// that is not valid UTF-8, which networkLiveWs answers with an error frame.
std::shared_ptr<const std::string> mx::ws::INetworkWsOperations::getLiveDataText() {
  auto live = getLiveData();
  return std::make_shared<const std::string>(live ? nlohmann::json(*live).dump() : "{}");
}

namespace {

void send(const std::shared_ptr<WsSession>& session, const std::string& frame) {
  session->send(frame);
}

// The warning of an operation that failed, before its error frame.
void warnFailed(const WsEnvelope& envelope, const char* event, const char* message,
                const char* error) {
  // The record is held in a variable so the error field can be added before message(). A null
  // error means a non-standard exception with no text, and the field is then left out. Status 2 is
  // the number the HTTP adapter calls kFailed.
  auto record = OVLOG(3).requestId(envelope.id).event(event).status(2);
  if (error) record.error(error);
  record.message(message);
}

}  // namespace

NetworkWsOV::NetworkWsOV(mx::core::NetworkApiOV& networkApi)
    : operations_(std::make_shared<CoreOperations>(networkApi)) {}

// Shares ownership of the operations. They must not be null, as the handlers call through the
// pointer without checking it.
NetworkWsOV::NetworkWsOV(std::shared_ptr<mx::ws::INetworkWsOperations> operations)
    : operations_(std::move(operations)) {}

NetworkWsOV::~NetworkWsOV() = default;

void NetworkWsOV::setDmxUniverseMonitor(std::shared_ptr<DmxUniverseMonitor> monitor) {
  // A null monitor has to stay null and not become a wrapper around nothing, because subscribe()
  // tests this pointer to learn whether there is a monitor at all.
  setDmxTopicMonitor(monitor ? std::make_shared<UniverseMonitor>(std::move(monitor)) : nullptr);
}

// Replaces the monitor for later subscriptions. A subscribe() already running keeps the copy it
// took.
void NetworkWsOV::setDmxTopicMonitor(std::shared_ptr<mx::ws::IDmxTopicMonitor> monitor) {
  std::lock_guard lock(monitorMutex_);
  monitor_ = std::move(monitor);
}

// Returns a copy of the pointer, so the caller uses the monitor without holding the mutex and the
// object stays alive even if it is replaced meanwhile.
std::shared_ptr<mx::ws::IDmxTopicMonitor> NetworkWsOV::monitor() {
  std::lock_guard lock(monitorMutex_);
  return monitor_;
}

void NetworkWsOV::handleEnvelope(const std::shared_ptr<WsSession>& session,
                                 const WsEnvelope& envelope, mx::ws::IWsSubscriptionStore& store) {
  // With no open session there is nobody to answer, so the message is dropped, and the methods
  // below can use the session pointer without a check.
  if (!session || !session->isOpen()) return;
  if (envelope.type == "subscribe") {
    subscribe(session, envelope, store);
  } else if (envelope.type == "unsubscribe") {
    // The acknowledgement does not depend on whether the session held the topic, so repeating an
    // unsubscribe gets the same answer.
    store.unsubscribe(envelope.op, session->id());
    send(session, helpers::buildAck(envelope.id, envelope.op, "unsubscribe"));
  } else if (envelope.type == "request") {
    request(session, envelope);
  } else {
    send(session,
         helpers::buildError(envelope.id, envelope.op, "BAD_TYPE", "Unsupported message type"));
  }
}

void NetworkWsOV::subscribe(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                            mx::ws::IWsSubscriptionStore& store) {
  const std::string& topic = envelope.op;
  // The store decides first: a topic it refuses never reaches the monitor, and the client gets an
  // error in place of the acknowledgement.
  if (!store.subscribe(topic, session->id())) {
    send(session, helpers::buildError(envelope.id, topic, kBadSubscription,
                                      "Invalid or excessive subscription"));
    return;
  }
  // Read once, so the universe subscription and the overview frame below use the same monitor even
  // if it is replaced in between. With none set, a universe topic is acknowledged on the store's
  // word alone.
  auto dmx = monitor();
  if (dmx && DmxUniverseMonitor::isUniverseTopic(topic)) {
    // Code and message of a refusal. A negative result and both kinds of exception end up here, so
    // the store entry is undone in one place.
    std::optional<std::pair<std::string, std::string>> refusal;
    try {
      auto result = dmx->subscribe(topic, session->id());
      // Each missing part gets its own default: an empty code with the message "limit" is sent as
      // BAD_SUBSCRIPTION with "limit".
      if (!result.ok)
        refusal.emplace(result.code.empty() ? kBadSubscription : result.code,
                        result.message.empty() ? kMonitorFailed : result.message);
    } catch (const std::exception& e) {
      refusal.emplace(kBadSubscription, e.what());
    } catch (...) {
      refusal.emplace(kBadSubscription, kMonitorFailed);
    }
    if (refusal) {
      // Takes back the entry made above; otherwise the session would stay subscribed in the store
      // to a topic it was told it could not have.
      store.unsubscribe(topic, session->id());
      send(session, helpers::buildError(envelope.id, topic, refusal->first, refusal->second));
      return;
    }
  }
  // Sent before any data, so the client sees the subscription confirmed ahead of its first frame.
  // For the live topic two frames carry the same envelope id: this one, then the response with the
  // document.
  send(session, helpers::buildAck(envelope.id, topic, "subscribe"));
  if (topic == kLiveTopic) {
    networkLiveWs(session, envelope);
  } else if (dmx && DmxUniverseMonitor::isOverviewTopic(topic)) {
    // Empty while no runtime runs.
    if (auto frame = dmx->overviewFrame(); !frame.empty()) send(session, frame);
  }
}

// Matches op to an operation and converts the payload where the operation takes one. Ops outside
// the list get NOT_IMPLEMENTED.
void NetworkWsOV::request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope) {
  OVLogging::LogContext context;
  context.sessionId(session->id());
  if (!envelope.id.empty()) context.requestId(envelope.id);
  // Keeps the session id, and the request id if there is one, in the logging context until this
  // method returns. The object must stay a named local, since a temporary would end the scope at
  // once.
  OVLogging::ScopedLogContext scope(std::move(context));
  const nlohmann::json payload = helpers::parsePayload(envelope);
  const std::string& op = envelope.op;
  try {
    if (op == "network/live") {
      networkLiveWs(session, envelope);
    } else if (op == "network/rediscover") {
      FasterDiscoveryRequest request;
      // The payload is optional: a missing, empty or non-object one leaves the request at its
      // defaults instead of failing.
      if (payload.is_object() && !payload.empty()) request = payload.get<FasterDiscoveryRequest>();
      networkRediscoverPostWs(session, envelope, request);
    } else if (op == "network/stop-discovery") {
      networkStopDiscoveryPostWs(session, envelope);
    } else if (op == "network/reset") {
      networkResetPostWs(session, envelope);
    } else if (op == "network/reorder") {
      // Takes the order bare or wrapped: {"editDeviceOrder": X} is read as X, and any other
      // payload is converted as a whole. One that does not fit throws and is answered with
      // BAD_PAYLOAD.
      const bool wrapped = payload.is_object() && payload.contains("editDeviceOrder");
      auto order = (wrapped ? payload.at("editDeviceOrder") : payload).get<EditDeviceOrder>();
      networkReorderDevicesWs(session, envelope, order);
    } else {
      OVLOG(3)
          .requestId(envelope.id)
          .event("ws.payload.inbound")
          .metadata("op", op)
          .message("WS network: operation not implemented");
      send(session, helpers::buildError(envelope.id, op, "NOT_IMPLEMENTED",
                                        "Request routing is not wired yet for this operation"));
    }
  } catch (const std::exception& e) {
    // The operation methods catch the core's exceptions themselves and answer INTERNAL_ERROR, so
    // what arrives here is chiefly a payload that could not be converted.
    OVLOG(3)
        .requestId(envelope.id)
        .event("ws.payload.inbound")
        .metadata("op", op)
        .error(e.what())
        .message("WS network: bad payload");
    send(session, helpers::buildError(envelope.id, op, "BAD_PAYLOAD", e.what()));
  }
}

// Sends the live document, both for a request and as the first frame after a subscription.
void NetworkWsOV::networkLiveWs(const std::shared_ptr<WsSession>& session,
                                const WsEnvelope& envelope) {
  try {
    auto text = operations_->getLiveDataText();
    // The text is already JSON and is placed in the envelope as it is, without being parsed again.
    // The local pointer keeps the string alive while the view refers to it; a null one is sent as
    // {}.
    send(session, mx::ws::writeEnvelopeAroundPayload(
                      envelope.id, kLiveTopic, text ? std::string_view(*text) : "{}", "response"));
  } catch (const std::exception& e) {
    send(session, helpers::buildError(envelope.id, kLiveTopic, "INTERNAL_ERROR", e.what()));
  } catch (...) {
    send(session, helpers::buildError(envelope.id, kLiveTopic, "INTERNAL_ERROR", kUnknownError));
  }
}

void NetworkWsOV::networkRediscoverPostWs(const std::shared_ptr<WsSession>& session,
                                          const WsEnvelope& envelope,
                                          const FasterDiscoveryRequest& request) {
  constexpr const char* kOp = "network/rediscover";
  try {
    // Turning the result into JSON happens inside the try, so a failure there also reaches the
    // client as INTERNAL_ERROR.
    nlohmann::json reply = operations_->networkRediscoverPost(request);
    send(session, helpers::buildResponse(envelope.id, kOp, std::move(reply)));
  } catch (const std::exception& e) {
    warnFailed(envelope, "api.network.rediscover", "WS network/rediscover: error", e.what());
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", e.what()));
  } catch (...) {
    warnFailed(envelope, "api.network.rediscover", "WS network/rediscover: unknown error", nullptr);
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", kUnknownError));
  }
}

// Failures go to the client as an error frame without a warning record, unlike those of rediscover
// and reset.
void NetworkWsOV::networkStopDiscoveryPostWs(const std::shared_ptr<WsSession>& session,
                                             const WsEnvelope& envelope) {
  constexpr const char* kOp = "network/stop-discovery";
  try {
    nlohmann::json reply = operations_->networkStopDiscoveryPost();
    send(session, helpers::buildResponse(envelope.id, kOp, std::move(reply)));
  } catch (const std::exception& e) {
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", e.what()));
  } catch (...) {
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", kUnknownError));
  }
}

// Takes nothing from the payload; only the envelope id is used, for the reply and the log.
void NetworkWsOV::networkResetPostWs(const std::shared_ptr<WsSession>& session,
                                     const WsEnvelope& envelope) {
  constexpr const char* kOp = "network/reset";
  try {
    nlohmann::json reply = operations_->networkResetPost();
    send(session, helpers::buildResponse(envelope.id, kOp, std::move(reply)));
  } catch (const std::exception& e) {
    warnFailed(envelope, "api.network.reset", "WS network/reset: error", e.what());
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", e.what()));
  } catch (...) {
    warnFailed(envelope, "api.network.reset", "WS network/reset: unknown error", nullptr);
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", kUnknownError));
  }
}

void NetworkWsOV::networkReorderDevicesWs(const std::shared_ptr<WsSession>& session,
                                          const WsEnvelope& envelope,
                                          const EditDeviceOrder& order) {
  constexpr const char* kOp = "network/reorder";
  try {
    // The envelope id goes to the core along with the order, which no other operation here does.
    nlohmann::json reply = operations_->applyDeviceReorder(order, envelope.id);
    send(session, helpers::buildResponse(envelope.id, kOp, std::move(reply)));
  } catch (const std::exception& e) {
    warnFailed(envelope, "api.device.chain_reorder", "WS network/reorder: error", e.what());
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", e.what()));
  } catch (...) {
    send(session, helpers::buildError(envelope.id, kOp, "INTERNAL_ERROR", kUnknownError));
  }
}
