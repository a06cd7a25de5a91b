#pragma once

// The receive side of one Sig-Net socket (port 5683): parses every datagram and its path and
// offers it to every subscription of the topic's kind, in subscription order, on the receive
// thread and under the socket's intake lock. It drops (and logs) what is not a Sig-Net
// message; authentication and replay protection are the subscribers' business.
//
// Once `unsubscribe` or a handle's `reset` has returned on a thread other than the one running
// that subscription's callback, the callback is not running and is never called again: the
// call waits for a delivery in progress. So a subscriber must not reset its handle while
// holding a lock its own callback takes (the intake lock excepted: callbacks run under it,
// so none is in progress elsewhere while it is held). A reset from inside the callback
// returns at once. The dispatcher must outlive every handle bound to it, and the socket must
// outlive the dispatcher.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ConnectionInfo.h"
#include "ParsedPacket.h"
#include "SignetBytes.h"
#include "Topic.h"

class OVUdpSocket;

namespace signet {

// Valid only during the callback.
struct DispatchContext {
  const ConnectionInfo& source;
  ByteView datagram;
  const ParsedPacket& packet;
  const Topic& topic;
};

class Dispatcher;

class DispatcherSubscription {
 public:
  DispatcherSubscription() = default;
  DispatcherSubscription(Dispatcher* dispatcher, uint64_t id) : dispatcher_(dispatcher), id_(id) {}
  ~DispatcherSubscription() { reset(); }
  DispatcherSubscription(DispatcherSubscription&& other) noexcept;
  DispatcherSubscription& operator=(DispatcherSubscription&& other) noexcept;
  DispatcherSubscription(const DispatcherSubscription&) = delete;
  DispatcherSubscription& operator=(const DispatcherSubscription&) = delete;

  void reset();
  bool empty() const { return dispatcher_ == nullptr; }
  uint64_t id() const { return id_; }

 private:
  Dispatcher* dispatcher_ = nullptr;
  uint64_t id_ = 0;
};

class Dispatcher {
 public:
  using Callback = std::function<void(const DispatchContext&)>;

  explicit Dispatcher(OVUdpSocket& socket);
  // Clears the socket's receive handler when this dispatcher installed one.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // An empty callback gives an empty handle and binds nothing; otherwise the first
  // subscription binds the dispatcher to its socket for good.
  DispatcherSubscription subscribe(std::span<const uint8_t> kinds, Callback callback);
  DispatcherSubscription subscribe(std::initializer_list<TopicKind> kinds, Callback callback);
  void bind();
  void handlePacket(ConnectionInfo& source, ByteView datagram);
  void unsubscribe(uint64_t id);

  size_t subscriptionCount() const;
  bool isBound() const;
  OVUdpSocket& socket() const { return socket_; }

  // Drops are logged at warning level (else debug), and non-canonical paths are reported.
  std::atomic<bool> signedDebugWarningsEnabled{false};

 private:
  struct Entry {
    uint64_t id = 0;
    std::vector<uint8_t> kinds;
    Callback callback;
    bool removed = false;
    int inFlight = 0;  // calls in progress, on any thread
  };

  void deliver(const std::shared_ptr<Entry>& entry, const DispatchContext& context);

  OVUdpSocket& socket_;
  mutable std::mutex mutex_;
  std::condition_variable deliveryEnded_;
  std::vector<std::shared_ptr<Entry>> subscriptions_;
  uint64_t nextId_ = 1;
  bool bound_ = false;
};

// Bytes 0x20 to 0x7E as they are, every other byte as "\x" and two upper-case hex digits.
std::string escapeForLog(ByteView bytes);

}  // namespace signet
