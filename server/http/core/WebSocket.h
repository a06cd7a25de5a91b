#pragma once

// The WebSocket side of the listener: an endpoint's callbacks run on the handler thread, and a
// connection can be written to from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpMessage.h"

namespace mx::http::core {

// Close codes of RFC 6455 that the server sends.
inline constexpr unsigned short kWsCloseGoingAway = 1001;
inline constexpr unsigned short kWsClosePolicy = 1008;
inline constexpr std::string_view kWsSendQueueFullReason = "send queue full";
inline constexpr std::string_view kWsSendQueueStalledReason = "send queue stalled";

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Any thread: queue one text frame. The frames of one connection go out in call order.
  virtual void send(std::string text) = 0;
  // One frame shared by many connections. A frame with a non-empty key replaces a queued,
  // unsent frame with the same key, so a slow reader gets only the newest periodic push.
  virtual void sendShared(std::shared_ptr<const std::string> frame, std::string coalesceKey) = 0;
  virtual bool isOpen() const = 0;
  virtual void close(unsigned short code, std::string reason) = 0;
  virtual const Request& upgradeRequest() const = 0;
};

// One frame to many connections (any thread). The listener's I/O thread takes them a few at
// a time, so that a large fan-out does not hold off its timers and other sockets.
void sendSharedToAll(const std::vector<std::shared_ptr<WsConnection>>& connections,
                     const std::shared_ptr<const std::string>& frame,
                     const std::string& coalesceKey);

struct WsEndpoint {
  std::string path = "/ws";
  // Handler thread, in arrival order per connection: open, then the text frames, then close
  // exactly once (only for connections that were opened).
  std::function<void(const Request&, const std::shared_ptr<WsConnection>&)> onOpen;
  std::function<void(const std::shared_ptr<WsConnection>&, std::string text)> onText;
  std::function<void(const std::shared_ptr<WsConnection>&)> onClose;
};

struct WsLimits {
  std::size_t maxSessions = 1000;           // beyond it the upgrade gets 503
  std::uint64_t messageBytes = 4u << 20;    // incoming message; Beast closes with 1009 above
  std::uint64_t sendQueueBytes = 8u << 20;  // per session, after coalescing
  std::size_t pendingFrames = 64;           // waiting for the handler thread: reading pauses
  std::uint64_t pendingBytes = 8u << 20;
  std::chrono::milliseconds closeGrace{2'000};  // a close handshake that takes longer is cut
  // A push that finds the queue without a finished write for this long closes the session
  // (1008): a reader that takes nothing holds no memory for long, whatever its queue's size.
  std::chrono::milliseconds sendStall{5'000};
};

}  // namespace mx::http::core
