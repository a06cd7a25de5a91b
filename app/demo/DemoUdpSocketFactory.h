#pragma once

// Makes the demo sockets of one owner (the server's controller, or one simulated device),
// each tied to the owner's link, and polls them. The limit is advisory: `createSocket`
// never refuses, callers ask `canCreateSocket` first.
//
// No lock of its own: its owner does not overlap creating, releasing, destroying and polling
// the sockets of one factory. Sockets handed out by `releaseSocket` are still counted and
// polled until destroyed, and may outlive the factory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "DemoUdpSocket.h"
#include "UdpSocketFactory.h"

namespace mx::demo {

class DemoNetworkHub;

class DemoUdpSocketFactory : public UdpSocketFactory {
 public:
  static constexpr size_t kDefaultSocketLimit = 16;

  DemoUdpSocketFactory(DemoNetworkHub& hub, OVNetworkLinkInterface* defaultLink,
                       size_t limit = kDefaultSocketLimit);
  ~DemoUdpSocketFactory() override;
  DemoUdpSocketFactory(const DemoUdpSocketFactory&) = delete;
  DemoUdpSocketFactory& operator=(const DemoUdpSocketFactory&) = delete;

  bool canCreateSocket() override;
  DemoUdpSocket& createSocket() override;
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket& socket) override;

  // Polls every living socket in creation order; the number of datagrams handed over.
  uint64_t pollSockets();
  size_t liveSocketCount() const { return liveSockets_.size(); }

 private:
  DemoNetworkHub& hub_;
  OVNetworkLinkInterface* const defaultLink_;
  const size_t limit_;
  std::vector<std::unique_ptr<DemoUdpSocket>> ownedSockets_;
  std::vector<DemoUdpSocket*> liveSockets_;
};

}  // namespace mx::demo
