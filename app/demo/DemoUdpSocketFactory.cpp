#include "DemoUdpSocketFactory.h"

#include <algorithm>

namespace mx::demo {

DemoUdpSocketFactory::DemoUdpSocketFactory(DemoNetworkHub& hub, OVNetworkLinkInterface* defaultLink,
                                           size_t limit)
    : hub_(hub), defaultLink_(defaultLink), limit_(limit) {}

DemoUdpSocketFactory::~DemoUdpSocketFactory() {
  // Released sockets live on: none may call back into this factory.
  for (DemoUdpSocket* socket : liveSockets_) socket->setReleaseCallback({});
  liveSockets_.clear();
  ownedSockets_.clear();
}

bool DemoUdpSocketFactory::canCreateSocket() { return liveSockets_.size() < limit_; }

DemoUdpSocket& DemoUdpSocketFactory::createSocket() {
  auto socket = std::make_unique<DemoUdpSocket>(hub_, defaultLink_);
  socket->setReleaseCallback([this](DemoUdpSocket* gone) { std::erase(liveSockets_, gone); });
  DemoUdpSocket& created = *socket;
  liveSockets_.push_back(&created);
  ownedSockets_.push_back(std::move(socket));
  return created;
}

std::unique_ptr<OVUdpSocket> DemoUdpSocketFactory::releaseSocket(OVUdpSocket& socket) {
  auto found = std::find_if(ownedSockets_.begin(), ownedSockets_.end(),
                            [&](const auto& owned) { return owned.get() == &socket; });
  if (found == ownedSockets_.end()) return nullptr;
  std::unique_ptr<OVUdpSocket> released = std::move(*found);
  ownedSockets_.erase(found);
  return released;
}

uint64_t DemoUdpSocketFactory::pollSockets() {
  const std::vector<DemoUdpSocket*> sockets = liveSockets_;
  uint64_t handed = 0;
  for (DemoUdpSocket* socket : sockets) {
    // A handler may have destroyed a later socket of the copy.
    if (std::find(liveSockets_.begin(), liveSockets_.end(), socket) == liveSockets_.end()) continue;
    handed += socket->poll();
  }
  return handed;
}

}  // namespace mx::demo
