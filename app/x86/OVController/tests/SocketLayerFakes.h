#pragma once

// Fakes for the socket layer's tests: sockets that record what is asked of them, a factory
// of them and a link manager with links the test controls.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "CapturedLogLines.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVUdpSocket.h"
#include "OVX86NetworkLink.h"
#include "UdpSocketFactory.h"

namespace fakes {

struct SentPacket {
  IPv4 destination;
  uint16_t port;
  std::vector<uint8_t> data;
  OVNetworkLinkInterface* link;
  int ttl;  // -1 for a plain send
};

class FakeUdpSocket : public OVUdpSocket {
 public:
  using OpenFailure = std::function<const char*(OVNetworkLinkInterface*)>;

  // `destroyed` learns of the destruction, with the number of closes seen until then.
  explicit FakeUdpSocket(std::vector<std::pair<FakeUdpSocket*, int>>* destroyed = nullptr,
                         const OpenFailure* failure = nullptr)
      : destroyed_(destroyed), failure_(failure) {}
  ~FakeUdpSocket() override {
    if (destroyed_) destroyed_->emplace_back(this, closes);
  }

  // The factory knows its sockets by address, so a freed fake keeps its memory: no later
  // socket may take the address of one a test still names (the thread sanitizer's allocator
  // hands a freed block straight back). Under the address sanitizer the block is poisoned, so
  // a use after destruction is still caught.
  static void* operator new(std::size_t size) { return ::operator new(size); }
  static void operator delete(void* memory, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(memory, size);
#else
    (void)size;
#endif
    static std::mutex mutex;
    static auto* parked = new std::vector<void*>;  // reachable, so not reported as a leak
    std::lock_guard lock(mutex);
    parked->push_back(memory);
  }

  void open(uint16_t port, OVNetworkLinkInterface* link) override {
    opens.push_back({port, link});
    if (failure_ && *failure_) {
      if (const char* text = (*failure_)(link)) throw std::runtime_error(text);
    }
    openPort = port;
    openLink = link;
    isOpen = true;
    resumeDelivery();
  }
  void open(uint16_t port) override { open(port, nullptr); }
  void close() override {
    stopDelivery();
    isOpen = false;
    ++closes;
    if (onClose) onClose();
  }
  bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                  OVNetworkLinkInterface* link) override {
    if (beforeSend) beforeSend();
    sent.push_back({destination, port, {data.begin(), data.end()}, link, -1});
    return sendResult;
  }
  bool sendPacketWithMulticastTtl(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                                  uint8_t ttl, OVNetworkLinkInterface* link) override {
    sent.push_back({destination, port, {data.begin(), data.end()}, link, ttl});
    return sendResult;
  }
  void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) override {
    joins.push_back({group, link});
  }
  void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) override {
    leaves.push_back({group, link});
  }
  bool isPortShared() override { return shared; }
  bool refreshPortShared() override {
    ++sharedRefreshes;
    return shared;
  }

  // A datagram arriving on this socket, delivered as a real socket would; the destination
  // stays unknown unless given.
  void receive(IPv4 source, std::vector<uint8_t> bytes, IPv4 destination = IPv4(),
               bool destinationIsLocal = false) {
    ConnectionInfo info;
    info.sourceIp = source;
    info.sourcePort = 6454;
    info.localIp = openLink ? openLink->getIp() : IPv4();
    info.localPort = openPort;
    info.link = openLink;
    info.destinationIp = destination;
    info.destinationIsLocal = destinationIsLocal;
    deliver(info, bytes);
  }

  bool sendResult = true;
  // Runs at the start of every plain send; may throw, as a broken socket layer would.
  std::function<void()> beforeSend;
  // Runs at the end of every close.
  std::function<void()> onClose;
  bool shared = false;
  bool isOpen = false;
  int closes = 0;
  int sharedRefreshes = 0;
  uint16_t openPort = 0;
  OVNetworkLinkInterface* openLink = nullptr;
  std::vector<std::pair<uint16_t, OVNetworkLinkInterface*>> opens;
  std::vector<SentPacket> sent;
  std::vector<std::pair<IPv4, OVNetworkLinkInterface*>> joins;
  std::vector<std::pair<IPv4, OVNetworkLinkInterface*>> leaves;

 private:
  std::vector<std::pair<FakeUdpSocket*, int>>* destroyed_;
  const OpenFailure* failure_;
};

class FakeUdpSocketFactory : public UdpSocketFactory {
 public:
  bool canCreateSocket() override { return canCreate; }
  OVUdpSocket& createSocket() override {
    owned.push_back(std::make_unique<FakeUdpSocket>(&destroyed, &failOpen));
    FakeUdpSocket* socket = owned.back().get();
    created.push_back(socket);
    return *socket;
  }
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) override {
    if (keepSockets) return nullptr;
    auto it = std::find_if(owned.begin(), owned.end(),
                           [&](const auto& entry) { return entry.get() == &socket; });
    if (it == owned.end()) return nullptr;
    std::unique_ptr<OVUdpSocket> released = std::move(*it);
    owned.erase(it);
    return released;
  }

  // The live socket last opened for `link` (null: the wildcard).
  FakeUdpSocket* socketFor(OVNetworkLinkInterface* link) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      if (wasDestroyed(*it)) continue;
      if (!(*it)->opens.empty() && (*it)->opens.back().second == link) return *it;
    }
    return nullptr;
  }
  bool wasDestroyed(FakeUdpSocket* socket) const { return closesBeforeDestruction(socket) >= 0; }
  // -1 while the socket lives.
  int closesBeforeDestruction(FakeUdpSocket* socket) const {
    for (const auto& [gone, closes] : destroyed) {
      if (gone == socket) return closes;
    }
    return -1;
  }

  bool canCreate = true;
  bool keepSockets = false;
  // The text an open on a link throws, or null to let it bind.
  FakeUdpSocket::OpenFailure failOpen;
  std::vector<FakeUdpSocket*> created;
  std::vector<std::pair<FakeUdpSocket*, int>> destroyed;
  std::vector<std::unique_ptr<FakeUdpSocket>> owned;
};

class FakeLinkManager : public OVNetworkLinkManagerInterface {
 public:
  FakeLinkManager() { OVNetworkLinkManagerInterface::setInstance(this); }
  ~FakeLinkManager() override { OVNetworkLinkManagerInterface::setInstance(nullptr); }

  OVX86NetworkLink& addLink(const std::string& name, IPv4 address, IPv4 mask) {
    std::lock_guard lock(mutex);
    auto link = std::make_unique<OVX86NetworkLink>();
    link->name = name;
    link->setIp(address);
    link->setSubnetMask(mask);
    links.push_back(std::move(link));
    enabled.push_back(links.back().get());
    return *links.back();
  }
  void disable(OVNetworkLinkInterface* link) {
    std::lock_guard lock(mutex);
    std::erase(enabled, link);
  }

  LinkList getNetworkLinks() override { return getAllLinks(); }
  LinkList getAllLinks() override {
    std::lock_guard lock(mutex);
    LinkList all;
    for (auto& link : links) all.push_back(link.get());
    return all;
  }
  LinkList getEnabledLinks() override {
    std::lock_guard lock(mutex);
    return enabled;
  }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return false; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override {}

  std::mutex mutex;
  std::vector<std::unique_ptr<OVX86NetworkLink>> links;
  LinkList enabled;
};

// Log lines holding `text`.
inline size_t countLines(const mx::test::CapturedLogLines& log, const std::string& text) {
  return log.linesWith(text).size();
}

}  // namespace fakes
