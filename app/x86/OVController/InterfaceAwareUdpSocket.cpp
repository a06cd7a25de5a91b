#include "InterfaceAwareUdpSocket.h"

#include <algorithm>
#include <chrono>

#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVX86NetworkLink.h"
#include "StringFunctions.h"
#include "UdpSocketFactory.h"

namespace {

constexpr const char* kWildcardKey = "wildcard";

// The factory socket whose receive handler runs on this thread, if any: its binding must not
// be destroyed here.
thread_local const OVUdpSocket* tDeliveringSocket = nullptr;

class DeliveringScope {
 public:
  explicit DeliveringScope(const OVUdpSocket* socket) : previous_(tDeliveringSocket) {
    tDeliveringSocket = socket;
  }
  ~DeliveringScope() { tDeliveringSocket = previous_; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;

 private:
  const OVUdpSocket* previous_;
};

std::string keyFor(OVNetworkLinkInterface* link) {
  return link ? std::to_string(link->getIp().value()) : kWildcardKey;
}

std::string linkAddressText(OVNetworkLinkInterface* link) {
  return StringFunctions::ipv4ToString(link ? link->getIp() : IPv4());
}

bool isMulticast(uint32_t address) { return (address >> 28) == 0xE; }

// The interface a link is on: the host's interface index, else its name without an alias
// label ("eth0:1" is on "eth0"); empty when neither is known.
std::string interfaceKeyOf(OVNetworkLinkInterface* link) {
  if (!link) return {};
  if (auto* host = dynamic_cast<OVX86NetworkLink*>(link); host && host->interfaceIndex != 0) {
    return "#" + std::to_string(host->interfaceIndex);
  }
  std::string name = link->getName();
  if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  return name;
}

bool isBindableLink(OVNetworkLinkInterface* link) {
  if (!link) return false;
  uint32_t address = link->getIp().value();
  return address != 0 && address != 0xFFFFFFFFu && link->getSubnetMask().value() != 0;
}

}  // namespace

struct InterfaceAwareUdpSocket::Reports {
  std::vector<std::string> failures;
};

InterfaceAwareUdpSocket::InterfaceAwareUdpSocket(UdpSocketFactory& factory, uint16_t port,
                                                 MonotonicNanos clock)
    : factory_(factory), clock_(clock ? std::move(clock) : monotonicNanos), port_(port) {}

InterfaceAwareUdpSocket::~InterfaceAwareUdpSocket() {
  close();
  std::vector<Binding> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
}

void InterfaceAwareUdpSocket::open(uint16_t port) {
  {
    std::lock_guard lock(mutex_);
    port_ = port;
    isOpen_ = true;
  }
  resumeDelivery();
  syncBindings();
}

void InterfaceAwareUdpSocket::close() {
  stopDelivery();
  std::vector<Binding> taken;
  PortSharedCallback sharedCallback;
  uint16_t port;
  {
    std::lock_guard lock(mutex_);
    isOpen_ = false;
    taken.swap(bindings_);
    bindingKeys_.clear();
    attemptedKeys_.clear();
    retryPending_ = false;
    retryAt_ = 0;
    if (portShared_) {
      portShared_ = false;
      sharedCallback = portSharedCallback_;
    }
    port = port_;
    publishRoutingLocked();
  }
  disposeBindings(std::move(taken));
  destroyRetiredBindings();
  if (sharedCallback) sharedCallback(port, false);
}

void InterfaceAwareUdpSocket::syncBindings() {
  destroyRetiredBindings();
  std::vector<Binding> removed;
  Reports reports;
  BindFailureCallback failureCallback;
  BindRecoveredCallback recoveredCallback;
  PortSharedCallback sharedCallback;
  bool shared = false;
  uint16_t port;
  {
    std::lock_guard lock(mutex_);
    if (!isOpen_) return;
    port = port_;

    std::vector<OVNetworkLinkInterface*> targets;
    if (auto* manager = OVNetworkLinkManagerInterface::getInstance()) {
      for (auto* link : manager->getEnabledLinks()) {
        if (isBindableLink(link)) targets.push_back(link);
      }
    }
    std::vector<std::string> keys;
    for (auto* link : targets) keys.push_back(keyFor(link));
    if (targets.empty()) {
      keys.push_back(kWildcardKey);
      targets.push_back(nullptr);
    }
    int64_t now = clock_();

    auto noteShared = [&](bool value) {
      shared = value;
      if (shared == portShared_) return;
      portShared_ = shared;
      sharedCallback = portSharedCallback_;
    };

    const bool retryDue = retryPending_ && now >= retryAt_;
    const bool settled = keys == bindingKeys_ && !bindings_.empty() && !retryDue;
    // A pass in which every target failed leaves the old keys in place; the same targets are
    // tried again only once the retry is due, not on every send and tick in between.
    const bool awaitingRetry = retryPending_ && !retryDue && keys == attemptedKeys_;
    if (settled || awaitingRetry) {
      if (now >= nextSharedRefresh_) {
        nextSharedRefresh_ = now + kSharedRefreshNanos;
        noteShared(std::any_of(bindings_.begin(), bindings_.end(), [](Binding& binding) {
          return binding.socket->refreshPortShared();
        }));
      }
    } else {
      attemptedKeys_ = keys;
      std::vector<Binding> next;
      bool loggedThisPass = false;
      bool failed = false;
      for (auto* target : targets) {
        std::string key = keyFor(target);
        auto existing = std::find_if(bindings_.begin(), bindings_.end(),
                                     [&](const Binding& b) { return b.socket && b.key == key; });
        if (existing != bindings_.end()) {
          next.push_back(std::move(*existing));
          existing->socket = nullptr;
          continue;
        }
        bool logIt = !(loggedThisPass || retryPending_);
        if (!createBinding(target, next, logIt, reports)) {
          failed = true;
          if (logIt) loggedThisPass = true;
        }
      }
      if (next.empty()) {
        // Every target failed: keep what is bound and try again in a second.
        retryPending_ = failed;
        retryAt_ = now + kRetryDelayNanos;
      } else {
        for (auto& binding : bindings_) {
          if (binding.socket) removed.push_back(std::move(binding));
        }
        bindings_ = std::move(next);
        bindingKeys_ = std::move(keys);
        publishRoutingLocked();
        bool wasRetrying = retryPending_;
        retryPending_ = failed;
        retryAt_ = failed ? now + kRetryDelayNanos : 0;
        if (wasRetrying && !failed) recoveredCallback = bindRecoveredCallback_;
        noteShared(std::any_of(bindings_.begin(), bindings_.end(),
                               [](Binding& binding) { return binding.socket->isPortShared(); }));
      }
    }
    if (!reports.failures.empty()) failureCallback = bindFailureCallback_;
  }
  disposeBindings(std::move(removed));
  if (failureCallback) {
    for (const auto& message : reports.failures) failureCallback(port, message);
  }
  if (recoveredCallback) recoveredCallback(port);
  if (sharedCallback) sharedCallback(port, shared);
}

bool InterfaceAwareUdpSocket::createBinding(OVNetworkLinkInterface* link,
                                            std::vector<Binding>& list, bool logIt,
                                            Reports& reports) {
  if (!factory_.canCreateSocket()) {
    OVPLOG_WARNING << "OVSocketManager could not create UDP socket for port " << port_
                   << " and link " << linkAddressText(link);
    return false;
  }
  Binding binding;
  binding.link = link;
  binding.key = keyFor(link);
  binding.route = {link, link ? link->getIp().value() : 0, interfaceKeyOf(link)};
  try {
    binding.socket = &factory_.createSocket();
    binding.owner = factory_.releaseSocket(*binding.socket);
    registerForwardingCallback(*binding.socket, binding.route);
    binding.socket->open(port_, link);
    for (const auto& subscription : subscriptions_) {
      if (!subscription.link || subscription.link == link) {
        binding.socket->subscribeMulticast(subscription.group, link);
      }
    }
  } catch (const std::exception& error) {
    if (binding.socket) binding.socket->close();
    logBindingFailure(link, error.what(), logIt, reports);
    return false;
  }
  list.push_back(std::move(binding));
  return true;
}

void InterfaceAwareUdpSocket::logBindingFailure(OVNetworkLinkInterface* link, const char* error,
                                                bool logIt, Reports& reports) {
  const char* text = error ? error : "(null)";
  if (logIt) {
    OVPLOG_WARNING << "OVSocketManager deferred UDP bind for port " << port_ << " and link "
                   << linkAddressText(link) << ": " << text;
  }
  // Reported once the mutex is released.
  reports.failures.emplace_back(text);
}

void InterfaceAwareUdpSocket::registerForwardingCallback(OVUdpSocket& socket, Route receiver) {
  const OVUdpSocket* source = &socket;
  socket.setReceiveHandler([this, source, receiver = std::move(receiver)](
                               ConnectionInfo& info, std::span<const uint8_t> data) {
    // A datagram for the link's own address (the usual case) needs no look at its siblings.
    const bool own = info.destinationIsLocal && info.destinationIp.value() == receiver.address;
    if (receiver.link && !receiver.interfaceKey.empty() && !info.destinationIp.isEmpty() && !own) {
      if (!linksShareAnInterface_.load()) {
        // Alone on its interface: every group and broadcast datagram there is this link's,
        // and a unicast one for another of the interface's addresses is no bound link's.
        if (info.destinationIsLocal) return;
      } else if (!claimDatagram(*routing(), receiver, info)) {
        return;
      }
    }
    DeliveringScope scope(source);
    deliver(info, data, &source->deliveryStopped());
  });
}

bool InterfaceAwareUdpSocket::claimDatagram(const Routing& routing, const Route& receiver,
                                            ConnectionInfo& info) {
  const uint32_t destination = info.destinationIp.value();
  auto sameInterface = [&](const Route& route) {
    return route.link && route.interfaceKey == receiver.interfaceKey;
  };
  if (info.destinationIsLocal) {
    for (const Route& route : routing.routes) {
      if (sameInterface(route) && route.address == destination) {
        info.link = route.link;
        info.localIp = IPv4(route.address);
        return true;
      }
    }
    return false;  // an address of the interface that no bound link has
  }

  const bool group = isMulticast(destination);
  // The subscriptions to the datagram's group (the list is sorted by group).
  // A pair, not structured bindings: clang 14 (the fuzz build's compiler) cannot capture those.
  const auto subscribed =
      group ? std::equal_range(routing.subscriptions.begin(), routing.subscriptions.end(),
                               destination, SubscriptionGroupOrder{})
            : std::pair(routing.subscriptions.end(), routing.subscriptions.end());
  auto listens = [&](const Route& route) {
    return std::any_of(subscribed.first, subscribed.second, [&](const Subscription& subscription) {
      return !subscription.link || subscription.link == route.link;
    });
  };
  const uint32_t source = info.sourceIp.value();
  const Route* owner = nullptr;
  int ownerRank = -1;
  for (const Route& route : routing.routes) {
    if (!sameInterface(route) || (group && !listens(route))) continue;
    const uint32_t mask = route.link->getSubnetMask().value();
    int rank = 0;
    if (!group && (route.address | ~mask) == destination) {
      rank = 2;
    } else if (((source ^ route.address) & mask) == 0) {
      rank = 1;
    }
    if (rank > ownerRank) {
      owner = &route;
      ownerRank = rank;
    }
  }
  // No listed listener: this socket was bound a moment ago and is alone on its interface.
  return !owner || (owner->link == receiver.link && owner->address == receiver.address);
}

void InterfaceAwareUdpSocket::publishRoutingLocked() {
  auto next = std::make_shared<Routing>();
  for (const auto& binding : bindings_) next->routes.push_back(binding.route);
  next->subscriptions = subscriptions_;
  // By group: a datagram for one of many joined groups finds its own by halving.
  std::stable_sort(next->subscriptions.begin(), next->subscriptions.end(),
                   SubscriptionGroupOrder{});
  bool shared = false;
  for (size_t i = 0; i < next->routes.size() && !shared; ++i) {
    const Route& route = next->routes[i];
    if (!route.link || route.interfaceKey.empty()) continue;
    shared = std::any_of(
        next->routes.begin() + ptrdiff_t(i) + 1, next->routes.end(),
        [&](const Route& other) { return other.link && other.interfaceKey == route.interfaceKey; });
  }
  linksShareAnInterface_.store(shared);
  std::lock_guard lock(routingMutex_);
  routing_ = std::move(next);
}

std::shared_ptr<const InterfaceAwareUdpSocket::Routing> InterfaceAwareUdpSocket::routing() const {
  std::lock_guard lock(routingMutex_);
  return routing_;
}

void InterfaceAwareUdpSocket::disposeBindings(std::vector<Binding> bindings) {
  if (bindings.empty()) return;
  for (auto& binding : bindings) binding.socket->close();
  std::lock_guard lock(mutex_);
  for (auto& binding : bindings) {
    if (binding.owner && binding.socket == tDeliveringSocket) {
      retired_.push_back(std::move(binding));
    }
  }
}

void InterfaceAwareUdpSocket::destroyRetiredBindings() {
  std::vector<Binding> doomed;
  {
    std::lock_guard lock(mutex_);
    if (retired_.empty()) return;
    auto keep = std::stable_partition(retired_.begin(), retired_.end(), [](const Binding& b) {
      return b.socket == tDeliveringSocket;
    });
    std::move(keep, retired_.end(), std::back_inserter(doomed));
    retired_.erase(keep, retired_.end());
  }
}

template <class Send>
bool InterfaceAwareUdpSocket::sendThroughBindings(OVNetworkLinkInterface* link, Send send) {
  syncBindings();
  std::lock_guard lock(mutex_);
  if (bindings_.empty()) return false;
  if (link) {
    for (auto& binding : bindings_) {
      if (binding.link == link) return send(*binding.socket, binding.link);
    }
    return false;
  }
  bool sent = false;
  for (auto& binding : bindings_) {
    if (send(*binding.socket, binding.link)) sent = true;
  }
  return sent;
}

bool InterfaceAwareUdpSocket::sendPacket(IPv4 destination, uint16_t port,
                                         std::span<const uint8_t> data,
                                         OVNetworkLinkInterface* link) {
  return sendThroughBindings(link, [&](OVUdpSocket& socket, OVNetworkLinkInterface* via) {
    return socket.sendPacket(destination, port, data, via);
  });
}

bool InterfaceAwareUdpSocket::sendPacketWithMulticastTtl(IPv4 destination, uint16_t port,
                                                         std::span<const uint8_t> data, uint8_t ttl,
                                                         OVNetworkLinkInterface* link) {
  return sendThroughBindings(link, [&](OVUdpSocket& socket, OVNetworkLinkInterface* via) {
    return socket.sendPacketWithMulticastTtl(destination, port, data, ttl, via);
  });
}

void InterfaceAwareUdpSocket::subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) {
  {
    std::lock_guard lock(mutex_);
    Subscription subscription{group, link};
    if (std::find(subscriptions_.begin(), subscriptions_.end(), subscription) ==
        subscriptions_.end()) {
      subscriptions_.push_back(subscription);
      publishRoutingLocked();
    }
  }
  syncBindings();
  std::lock_guard lock(mutex_);
  for (auto& binding : bindings_) {
    if (!link || binding.link == link) binding.socket->subscribeMulticast(group, binding.link);
  }
}

void InterfaceAwareUdpSocket::unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) {
  std::lock_guard lock(mutex_);
  if (std::erase(subscriptions_, Subscription{group, link}) > 0) publishRoutingLocked();
  for (auto& binding : bindings_) {
    if (!link || binding.link == link) binding.socket->unsubscribeMulticast(group, binding.link);
  }
}

bool InterfaceAwareUdpSocket::isPortShared() {
  std::lock_guard lock(mutex_);
  return portShared_;
}

bool InterfaceAwareUdpSocket::refreshPortShared() {
  syncBindings();
  return isPortShared();
}

void InterfaceAwareUdpSocket::setBindFailureCallback(BindFailureCallback callback) {
  std::lock_guard lock(mutex_);
  bindFailureCallback_ = std::move(callback);
}

void InterfaceAwareUdpSocket::setBindRecoveredCallback(BindRecoveredCallback callback) {
  std::lock_guard lock(mutex_);
  bindRecoveredCallback_ = std::move(callback);
}

void InterfaceAwareUdpSocket::setPortSharedCallback(PortSharedCallback callback) {
  PortSharedCallback now;
  uint16_t port;
  {
    std::lock_guard lock(mutex_);
    portSharedCallback_ = std::move(callback);
    if (portShared_) now = portSharedCallback_;
    port = port_;
  }
  if (now) now(port, true);
}

uint16_t InterfaceAwareUdpSocket::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::vector<OVNetworkLinkInterface*> InterfaceAwareUdpSocket::boundLinks() const {
  std::lock_guard lock(mutex_);
  std::vector<OVNetworkLinkInterface*> links;
  for (const auto& binding : bindings_) links.push_back(binding.link);
  return links;
}
