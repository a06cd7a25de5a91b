#pragma once

// A UDP socket of the demo's simulated network: its datagrams travel through the hub, not the
// operating system. Its owner polls it; a poll hands the due datagrams to the receive handler
// under the socket's intake lock (as every socket of the socket layer does) with no lock of
// the demo network held. So a handler may send on, close or re-open its own socket, and a
// thread that holds the intake lock may send while another thread polls.
//
// Locks: the socket lock, then the hub lock, then an endpoint lock (send, open, close); poll
// takes the socket lock only to copy its endpoint. All three are leaves for the rest of the
// system. Destroy a socket only where no poll of it can be running.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "DemoNetworkEndpoint.h"
#include "OVUdpSocket.h"

namespace mx::demo {

class DemoNetworkHub;

class DemoUdpSocket : public OVUdpSocket {
 public:
  using ReleaseCallback = std::function<void(DemoUdpSocket*)>;

  // `fixedLink` (may be null) is the only link the socket binds to when set.
  DemoUdpSocket(DemoNetworkHub& hub, OVNetworkLinkInterface* fixedLink);
  ~DemoUdpSocket() override;

  // Throws std::runtime_error for another link than the fixed one, no link at all, or an
  // address in use (the socket then stays closed). Re-opening a bound socket closes it first.
  void open(uint16_t port, OVNetworkLinkInterface* link) override;
  void open(uint16_t port) override { openUnbound(port); }
  void openUnbound(uint16_t port);
  void close() override;
  // The link argument is ignored: a demo socket sends from the link it is bound to. False for
  // 0.0.0.0 (with a warning) and on a closed socket; a send that reaches nobody is true.
  bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                  OVNetworkLinkInterface* link = nullptr) override;
  // Memberships are kept across close and open and joined on every binding.
  void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  bool isPortShared() override { return false; }

  // Number of datagrams handed to the receive handler.
  uint64_t poll();

  void setReleaseCallback(ReleaseCallback callback);
  bool isBound() const;
  OVNetworkLinkInterface* boundLink() const;
  uint16_t boundPort() const;
  std::vector<IPv4> memberships() const;

 private:
  void openInternal(uint16_t port, OVNetworkLinkInterface* link);
  void closeLocked();

  DemoNetworkHub& hub_;
  OVNetworkLinkInterface* const fixedLink_;

  mutable std::mutex mutex_;
  ReleaseCallback releaseCallback_;
  std::shared_ptr<DemoNetworkEndpoint> endpoint_;
  OVNetworkLinkInterface* boundLink_ = nullptr;
  uint16_t boundPort_ = 0;
  std::vector<IPv4> memberships_;
};

}  // namespace mx::demo
