#pragma once

// Gates and dispatches the envelopes of open sessions: by the op's first word to one of three
// adapters, and, while no runtime runs, only the few server operations that work without one.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "IWsHandler.h"

namespace mx::ws {

inline constexpr std::string_view kRuntimeInactiveText = "Open a Rig before using this feature.";
inline constexpr std::string_view kUnknownOpText = "Unknown WS operation";

class WsRouter {
 public:
  using RuntimeActive = std::function<bool()>;

  WsRouter(std::shared_ptr<IWsHandler> network, std::shared_ptr<IWsHandler> device,
           std::shared_ptr<IWsHandler> server, RuntimeActive runtimeActive);

  // The adapters, once built; before the listener runs.
  void setAdapters(std::shared_ptr<IWsHandler> network, std::shared_ptr<IWsHandler> device,
                   std::shared_ptr<IWsHandler> server);

  // Handler thread.
  void route(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
             IWsSubscriptionStore& store);
  // Tells the network, device and server adapters, in that order.
  void onSessionClosed(const std::string& sessionId);

  static bool isAllowedWhileInactive(std::string_view op);

 private:
  std::shared_ptr<IWsHandler> network_;
  std::shared_ptr<IWsHandler> device_;
  std::shared_ptr<IWsHandler> server_;
  RuntimeActive runtimeActive_;
};

}  // namespace mx::ws
