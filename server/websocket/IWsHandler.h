#pragma once

// An adapter of the WebSocket API: serves the envelopes of its op prefix and sends its own
// replies through the session.

#include <memory>
#include <string>

#include "IWsSubscriptionStore.h"
#include "WsEnvelope.h"
#include "WsSession.h"

namespace mx::ws {

class IWsHandler {
 public:
  virtual ~IWsHandler() = default;
  virtual void handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                              IWsSubscriptionStore& store) = 0;
  virtual void onSessionClosed(const std::string& sessionId) = 0;
};

}  // namespace mx::ws
