#include "LlrpScheduler.h"

#include "OVNetworkLinkManagerInterface.h"
#include "OVUdpSocket.h"

namespace OV::LLRP {

std::vector<OVNetworkLinkInterface*> usableLlrpLinks(OVNetworkLinkManagerInterface& links) {
  std::vector<OVNetworkLinkInterface*> usable;
  for (OVNetworkLinkInterface* link : links.getEnabledLinks()) {
    if (link == nullptr) continue;
    const IPv4 address = link->getIp();
    if (address.isEmpty() || address == IPv4(0xFFFFFFFF) || link->getSubnetMask().isEmpty()) {
      continue;
    }
    usable.push_back(link);
  }
  return usable;
}

OVNetworkLinkManagerInterface* LlrpScheduler::linkManager() const {
  OVNetworkLinkManagerInterface* links = links_.load();
  return links != nullptr ? links : OVNetworkLinkManagerInterface::getInstance();
}

bool LlrpScheduler::sendToConnection(const ConnectionInfo& connection,
                                     std::span<const uint8_t> bytes) {
  OVUdpSocket* socket = socket_.load();
  if (socket == nullptr || bytes.empty()) return false;
  return socket->sendPacket(connection.sourceIp, LLRP_PORT, bytes, nullptr);
}

bool LlrpScheduler::sendToRequestGroup(std::span<const uint8_t> bytes) {
  return sendDatagram(LLRP_REQUEST_GROUP, bytes);
}

bool LlrpScheduler::sendToResponseGroup(std::span<const uint8_t> bytes) {
  return sendDatagram(LLRP_RESPONSE_GROUP, bytes);
}

bool LlrpScheduler::sendDatagram(IPv4 group, std::span<const uint8_t> bytes) {
  OVUdpSocket* socket = socket_.load();
  if (socket == nullptr || bytes.empty()) return false;
  if (OVNetworkLinkInterface* bound = boundLink_.load()) {
    return socket->sendPacket(group, LLRP_PORT, bytes, bound);
  }
  bool sent = false;
  if (OVNetworkLinkManagerInterface* links = linkManager()) {
    for (OVNetworkLinkInterface* link : usableLlrpLinks(*links)) {
      sent = socket->sendPacket(group, LLRP_PORT, bytes, link) || sent;
    }
  }
  if (!sent) sent = socket->sendPacket(group, LLRP_PORT, bytes, nullptr);
  return sent;
}

}  // namespace OV::LLRP
