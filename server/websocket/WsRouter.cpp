#include "WsRouter.h"

#include <array>

#include "OVLogging.h"

namespace mx::ws {

namespace {
constexpr std::array<std::string_view, 9> kAllowedWhileInactive{"server/config",
                                                                "server/session/user/get",
                                                                "server/session/user/post",
                                                                "server/session/logs",
                                                                "server/auth/state",
                                                                "server/auth/offline-account",
                                                                "server/auth/offline-login",
                                                                "server/auth/offline-resume",
                                                                "server/status"};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
}  // namespace

WsRouter::WsRouter(std::shared_ptr<IWsHandler> network, std::shared_ptr<IWsHandler> device,
                   std::shared_ptr<IWsHandler> server, RuntimeActive runtimeActive)
    : network_(std::move(network)),
      device_(std::move(device)),
      server_(std::move(server)),
      runtimeActive_(std::move(runtimeActive)) {}

void WsRouter::setAdapters(std::shared_ptr<IWsHandler> network, std::shared_ptr<IWsHandler> device,
                           std::shared_ptr<IWsHandler> server) {
  network_ = std::move(network);
  device_ = std::move(device);
  server_ = std::move(server);
}

bool WsRouter::isAllowedWhileInactive(std::string_view op) {
  for (auto allowed : kAllowedWhileInactive)
    if (op == allowed) return true;
  return false;
}

void WsRouter::route(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                     IWsSubscriptionStore& store) {
  if (!session || !session->isOpen()) return;
  const std::array<std::pair<std::string_view, IWsHandler*>, 4> prefixes{{
      {"network/", network_.get()},
      {"device/", device_.get()},
      {"server/", server_.get()},
      {"notifications/", network_.get()},
  }};
  bool gated = false;
  for (const auto& [prefix, handler] : prefixes) gated = gated || startsWith(envelope.op, prefix);
  if (gated && runtimeActive_ && !isAllowedWhileInactive(envelope.op) && !runtimeActive_()) {
    session->send(
        makeErrorEnvelope(envelope.id, envelope.op, "runtime_inactive", kRuntimeInactiveText));
    return;
  }
  for (const auto& [prefix, handler] : prefixes) {
    if (handler && startsWith(envelope.op, prefix)) {
      handler->handleEnvelope(session, envelope, store);
      return;
    }
  }
  session->send(makeErrorEnvelope(envelope.id, envelope.op, "UNKNOWN_OP", kUnknownOpText));
}

void WsRouter::onSessionClosed(const std::string& sessionId) {
  for (auto* handler : {network_.get(), device_.get(), server_.get()}) {
    if (!handler) continue;
    // One adapter's failure must not leave the others holding the session.
    try {
      handler->onSessionClosed(sessionId);
    } catch (const std::exception& e) {
      OVLOG(4).sessionId(sessionId).error(e.what()).message("WebSocket close handling failed");
    }
  }
}

}  // namespace mx::ws
