#pragma once

// One socket of a port that is really a set of factory sockets, one bound to each enabled
// network link (or a single wildcard socket when no link has an address), kept in step with
// the links by `syncBindings`: on open, on every send and subscription, and on every tick
// through OVSocketManager::refreshBindings.
//
// Every factory socket forwards its datagrams to this socket's handler under this socket's
// intake lock, so the engine behind the port sees one datagram at a time whichever link's
// receive thread got it. A binding taken out while its own receive thread is inside the
// handler (a send from the handler reconciled it away) is closed there and destroyed later
// on another thread (a live socket keeps its port until then).
//
// Several links may share one interface (address aliases). The host then hands a unicast
// datagram for any of their addresses to just one of their sockets, and a broadcast or group
// datagram to each of them that listens: the forwarding hands a unicast datagram to the link
// whose address it was sent to, and delivers a broadcast or group datagram once, for the link
// it belongs to (the subnet it was broadcast to, else the sender's subnet, else the first).
// A unicast datagram for an address of the interface that no bound link has is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MonotonicClock.h"
#include "OVUdpSocket.h"

class UdpSocketFactory;

class InterfaceAwareUdpSocket : public OVUdpSocket {
 public:
  using BindFailureCallback = std::function<void(uint16_t port, const std::string& message)>;
  using BindRecoveredCallback = std::function<void(uint16_t port)>;
  using PortSharedCallback = std::function<void(uint16_t port, bool shared)>;

  static constexpr int64_t kRetryDelayNanos = 1'000'000'000;
  static constexpr int64_t kSharedRefreshNanos = 3'000'000'000;

  // `clock` gives monotonic nanoseconds; the steady clock when empty.
  InterfaceAwareUdpSocket(UdpSocketFactory& factory, uint16_t port, MonotonicNanos clock = {});
  ~InterfaceAwareUdpSocket() override;

  using OVUdpSocket::open;
  void open(uint16_t port) override;
  void close() override;
  bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                  OVNetworkLinkInterface* link = nullptr) override;
  bool sendPacketWithMulticastTtl(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                                  uint8_t ttl, OVNetworkLinkInterface* link = nullptr) override;
  void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  bool isPortShared() override;
  bool refreshPortShared() override;

  // Reconciles the bindings with the enabled links; a failed target is retried 1 s later.
  void syncBindings();

  // Told of every binding that failed to open.
  void setBindFailureCallback(BindFailureCallback callback);
  // Told when a pass binds every target after one that had failed.
  void setBindRecoveredCallback(BindRecoveredCallback callback);
  // Told when the port-sharing answer changes; called at once when the port is shared now.
  void setPortSharedCallback(PortSharedCallback callback);

  uint16_t port() const;
  // The links bound now, in binding order; null stands for the wildcard binding.
  std::vector<OVNetworkLinkInterface*> boundLinks() const;

 private:
  // Which link a socket receives for: the link, its address when it was bound and the
  // interface it is on (empty when unknown).
  struct Route {
    OVNetworkLinkInterface* link = nullptr;
    uint32_t address = 0;
    std::string interfaceKey;
  };
  struct Binding {
    OVNetworkLinkInterface* link = nullptr;
    OVUdpSocket* socket = nullptr;
    std::unique_ptr<OVUdpSocket> owner;
    std::string key;
    Route route;
  };
  struct Subscription {
    IPv4 group;
    OVNetworkLinkInterface* link = nullptr;
    bool operator==(const Subscription&) const = default;
  };
  // Orders subscriptions by their group's address, and finds a group's among them.
  struct SubscriptionGroupOrder {
    bool operator()(const Subscription& a, const Subscription& b) const {
      return a.group.value() < b.group.value();
    }
    bool operator()(const Subscription& a, uint32_t group) const { return a.group.value() < group; }
    bool operator()(uint32_t group, const Subscription& b) const { return group < b.group.value(); }
  };
  // What the forwarding handlers read on the receive threads, replaced whole on every change.
  struct Routing {
    std::vector<Route> routes;
    std::vector<Subscription> subscriptions;
  };
  struct Reports;

  bool createBinding(OVNetworkLinkInterface* link, std::vector<Binding>& list, bool logIt,
                     Reports& reports);
  void logBindingFailure(OVNetworkLinkInterface* link, const char* error, bool logIt,
                         Reports& reports);
  void registerForwardingCallback(OVUdpSocket& socket, Route receiver);
  // Whether the copy of a datagram that `receiver`'s socket got is the one to deliver; may
  // name the sibling link it belongs to in `info`.
  static bool claimDatagram(const Routing& routing, const Route& receiver, ConnectionInfo& info);
  void publishRoutingLocked();
  std::shared_ptr<const Routing> routing() const;
  // Closes bindings taken out; the one whose handler runs on this thread is kept for later.
  void disposeBindings(std::vector<Binding> bindings);
  void destroyRetiredBindings();
  template <class Send>
  bool sendThroughBindings(OVNetworkLinkInterface* link, Send send);

  UdpSocketFactory& factory_;
  MonotonicNanos clock_;
  mutable std::mutex mutex_;
  uint16_t port_;
  bool isOpen_ = false;
  std::vector<Binding> bindings_;
  std::vector<Subscription> subscriptions_;
  std::vector<std::string> bindingKeys_;
  std::vector<std::string> attemptedKeys_;  // the targets of the last rebuild
  bool retryPending_ = false;
  int64_t retryAt_ = 0;
  BindFailureCallback bindFailureCallback_;
  BindRecoveredCallback bindRecoveredCallback_;
  bool portShared_ = false;
  PortSharedCallback portSharedCallback_;
  int64_t nextSharedRefresh_ = 0;
  std::vector<Binding> retired_;
  mutable std::mutex routingMutex_;  // guards the pointer only
  std::shared_ptr<const Routing> routing_ = std::make_shared<Routing>();
  // Whether two bound links are on one interface: only then does a datagram need the routing.
  std::atomic<bool> linksShareAnInterface_{false};
};
