#include "ArtNetManager.h"

#include "OVNetworkLinkManagerInterface.h"

namespace artnet {

bool passesSourceFilter(const ConnectionInfo& connection, OVNetworkLinkManagerInterface* links) {
  if (links == nullptr) links = OVNetworkLinkManagerInterface::getInstance();
  if (links == nullptr) return true;
  if (connection.link != nullptr) return links->isLinkEnabled(connection.link);
  const uint32_t source = connection.sourceIp.value();
  for (OVNetworkLinkInterface* link : links->getEnabledLinks()) {
    const uint32_t address = link->getIp().value();
    const uint32_t mask = link->getSubnetMask().value();
    if (address != 0 && mask != 0 && (source & mask) == (address & mask)) return true;
  }
  return false;
}

OVUdpSocket* openArtNetSocket(OVSocketManager& sockets, OVUdpSocket::ReceiveHandler receive) {
  return sockets.openUdpSocket(ARTNET_PORT, std::move(receive));
}

void closeArtNetSocket(OVSocketManager& sockets, OVUdpSocket* socket) {
  if (socket != nullptr && sockets.findSocket(ARTNET_PORT) == socket)
    sockets.closeUdpSocket(ARTNET_PORT);
}

}  // namespace artnet
