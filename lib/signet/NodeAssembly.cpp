#include "NodeAssembly.h"

#include <algorithm>

#include "NodeReceiver.h"
#include "OVUdpSocket.h"
#include "PacketWriter.h"
#include "Topic.h"

namespace signet {
namespace {

// The datagram of a header and payload under the node's own Uri-Path.
std::optional<std::vector<uint8_t>> frame(uint16_t messageId,
                                          std::span<const std::string_view> segments,
                                          const SecurityHeader& header, ByteView payload,
                                          ByteView token = {}) {
  PacketWriter datagram;
  uint16_t lastOption = 0;
  if (!datagram.writeHeader(messageId, token) || !datagram.writeUriPath(segments, lastOption) ||
      !datagram.writeSecurityOptions(header) || !datagram.writePayload(payload))
    return std::nullopt;
  return datagram.take();
}

}  // namespace

SenderId senderIdOf(const Tuid& tuid, uint16_t endpoint) {
  SenderId id{};
  std::copy(tuid.begin(), tuid.end(), id.begin());
  id[6] = uint8_t(endpoint >> 8);
  id[7] = uint8_t(endpoint);
  return id;
}

std::optional<BuiltPacket> buildNodePacket(const NodeConfig& config, uint16_t endpoint,
                                           uint16_t messageId, std::string uri, ByteView payload,
                                           Bytes32View key, ByteView token) {
  BuiltPacket packet;
  if (!sealSecurityHeader(packet.security, config.securityMode, senderIdOf(config.tuid, endpoint),
                          config.sessionId, config.sequenceNumber, uri, payload, key))
    return std::nullopt;
  const std::optional<Topic> topic = parseTopic(uri);
  if (!topic) return std::nullopt;
  const std::string tuidText = tuidToHex(config.tuid);
  const std::string endpointText = std::to_string(endpoint);
  std::vector<std::string_view> segments = {"sig-net", "v1", topic->scope};
  switch (topic->kind) {
    case TopicKind::Node:
      segments.insert(segments.end(), {"node", tuidText, endpointText});
      break;
    case TopicKind::NodeBeacon:
      segments.insert(segments.end(), {"node_beacon", tuidText});
      break;
    case TopicKind::NodeLost:
      segments.insert(segments.end(), {"node_lost", tuidText});
      break;
    default:
      return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> datagram =
      frame(messageId, segments, packet.security, payload, token);
  if (!datagram) return std::nullopt;
  packet.uri = std::move(uri);
  packet.payload.assign(payload.begin(), payload.end());
  packet.datagram = std::move(*datagram);
  return packet;
}

std::optional<BuiltPacket> buildBeaconPacket(const NodeConfig& config, std::string_view text,
                                             uint32_t flags,
                                             const std::optional<OtwPortValue>& otwPort,
                                             uint16_t messageId) {
  if (config.securityMode == kSecurityModeOpen) flags |= kOpenModeRolesBit;
  const uint16_t endpointCount = hasRoleWithoutEndpoints(flags) ? 0 : config.endpointCount;
  PacketWriter payload;
  if (!payload.writeNodeIdentity(config.tuid, config.manufacturerCode, config.productVariantId,
                                 0) ||
      !payload.writeDeviceLabel(text) || !payload.writeRoles(flags) ||
      !payload.writeDataEndpointCount(endpointCount) ||
      (otwPort && !payload.writeOtwPort(otwPort->port, otwPort->protocolBits)))
    return std::nullopt;
  BuiltPacket packet;
  packet.security.securityMode = kSecurityModeOffboarded;
  packet.security.senderId = senderIdOf(config.tuid, 0);
  packet.security.hmacLength = 0;
  const std::string tuidText = tuidToHex(config.tuid);
  const std::string_view segments[] = {"sig-net", "v1", kDefaultScope, "node_beacon", tuidText};
  std::optional<std::vector<uint8_t>> datagram =
      frame(messageId, segments, packet.security, payload.bytes());
  if (!datagram) return std::nullopt;
  packet.uri = localNodeBeaconUri(config.tuid);
  packet.payload = payload.take();
  packet.datagram = std::move(*datagram);
  return packet;
}

bool sendMessage(OVUdpSocket& socket, const BuiltPacket& packet, OVNetworkLinkInterface* link) {
  return sendMessage(socket, packet, TopicKind::Node, std::nullopt, link);
}

bool sendNodeBeacon(OVUdpSocket& socket, const BuiltPacket& packet, OVNetworkLinkInterface* link) {
  return sendMessage(socket, packet, TopicKind::NodeBeacon, std::nullopt, link);
}

bool sendNodeLost(OVUdpSocket& socket, const BuiltPacket& packet, OVNetworkLinkInterface* link) {
  return sendMessage(socket, packet, TopicKind::NodeLost, std::nullopt, link);
}

bool sendPollReply(OVUdpSocket& socket, const NodePollHandlingResult& reply,
                   OVNetworkLinkInterface* link) {
  return sendMessage(socket, reply.packet, TopicKind::Node, std::nullopt, link);
}

}  // namespace signet
