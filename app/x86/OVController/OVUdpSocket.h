#pragma once

// The UDP socket every protocol engine sends and receives through.
//
// Reception: the socket calls its receive handler once per datagram, on a thread of the
// socket's own, under the socket's intake lock (IntakeLock.h). `setReceiveHandler` is
// thread-safe: it waits until a handler call in progress on another thread has returned,
// so after it returns the old handler is not running and will not be called again. Called
// from inside the handler it takes effect for the next datagram. Before the socket's first
// open no call can be under way, so it then takes no intake lock: an interface-aware socket
// hands a new binding its handler under its own mutex, which that binding's deliveries take
// only after the binding's intake lock.
//
// Implementations deliver through `deliver`, call `stopDelivery` first thing in `close` and
// `resumeDelivery` in `open`. `close` may be called from inside the socket's own receive
// handler: reception then stops once the handler has returned; the socket must not be
// destroyed on that thread, and opening it again there is refused (EDEADLK).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ConnectionInfo.h"
#include "IPv4.h"
#include "IntakeLock.h"

class OVNetworkLinkInterface;
class OVNetworkLinkManagerInterface;

// Marks the delivery of one datagram on this thread (the outermost of nested socket layers),
// for answers that hold for the whole datagram.
class DatagramDelivery {
 public:
  struct LinkAddressAnswer {
    const OVNetworkLinkManagerInterface* manager = nullptr;
    uint32_t source = 0;
    bool isLinkAddress = false;
  };

  DatagramDelivery() {
    if (depth_++ == 0) answer_ = {};
  }
  ~DatagramDelivery() { --depth_; }
  DatagramDelivery(const DatagramDelivery&) = delete;
  DatagramDelivery& operator=(const DatagramDelivery&) = delete;

  // The link manager's last answer for this datagram; null outside a delivery.
  static LinkAddressAnswer* linkAddressAnswer() { return depth_ > 0 ? &answer_ : nullptr; }

 private:
  static constinit thread_local int depth_;
  static constinit thread_local LinkAddressAnswer answer_;
};

class OVSocket {
 public:
  virtual ~OVSocket() = default;
};

class OVUdpSocket : public OVSocket {
 public:
  using ReceiveHandler = std::function<void(ConnectionInfo&, std::span<const uint8_t>)>;

  OVUdpSocket();
  ~OVUdpSocket() override;
  OVUdpSocket(const OVUdpSocket&) = delete;
  OVUdpSocket& operator=(const OVUdpSocket&) = delete;

  // Binds the port, on one network link when the socket supports it; throws when it cannot.
  virtual void open(uint16_t port, OVNetworkLinkInterface* link);
  virtual void open(uint16_t port) = 0;
  virtual void close() = 0;
  virtual bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                          OVNetworkLinkInterface* link = nullptr) = 0;
  virtual void setReceiveHandler(ReceiveHandler handler);
  virtual bool sendPacketWithMulticastTtl(IPv4 destination, uint16_t port,
                                          std::span<const uint8_t> data, uint8_t ttl,
                                          OVNetworkLinkInterface* link = nullptr);
  virtual void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) = 0;
  virtual void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) = 0;
  // Whether another process holds the same port.
  virtual bool isPortShared() { return false; }
  virtual bool refreshPortShared() { return isPortShared(); }

  // The lock the handler runs under; one socket's own until `setIntakeLock` shares another.
  std::shared_ptr<IntakeLock> intakeLock() const;
  void setIntakeLock(std::shared_ptr<IntakeLock> lock);

  // Set while the socket is closing or closed: deliveries waiting for the intake lock give up.
  const std::atomic<bool>& deliveryStopped() const { return deliveryStopped_; }

 protected:
  // Calls the handler with one datagram under the intake lock. While waiting for the lock
  // it gives up when this socket stops delivering or `abandonWhen` becomes true.
  void deliver(ConnectionInfo& info, std::span<const uint8_t> data,
               const std::atomic<bool>* abandonWhen = nullptr);
  void stopDelivery() { deliveryStopped_.store(true); }
  void resumeDelivery() {
    opened_.store(true);
    deliveryStopped_.store(false);
  }

 private:
  // Frees the handlers replaced during calls, once no call is in progress.
  void releaseRetiredHandlers();

  mutable std::mutex handlerMutex_;  // guards the owning pointers, not the calls
  std::shared_ptr<const ReceiveHandler> handler_;
  std::atomic<const ReceiveHandler*> currentHandler_{nullptr};  // what a delivery calls
  std::atomic<int> callsInProgress_{0};
  std::vector<std::shared_ptr<const ReceiveHandler>> retiredHandlers_;
  std::atomic<bool> handlersRetired_{false};
  std::shared_ptr<IntakeLock> intake_;
  // Locks replaced by `setIntakeLock` stay alive with the socket, so that a delivery takes the
  // current one by its address, without the mutex and a count on every datagram.
  std::vector<std::shared_ptr<IntakeLock>> retiredIntakes_;
  std::atomic<IntakeLock*> currentIntake_{nullptr};
  std::atomic<bool> deliveryStopped_{false};
  std::atomic<bool> opened_{false};  // once resumeDelivery has run
};
