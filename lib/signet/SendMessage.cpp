#include "SendMessage.h"

#include "MessageSenders.h"
#include "OVUdpSocket.h"
#include "ParsedPacket.h"
#include "TlvCodec.h"

namespace signet {
namespace {

bool isMulticast(IPv4 address) { return !address.isEmpty() && isMulticastOrZero(address.value()); }

}  // namespace

bool sendMessage(OVUdpSocket& socket, std::string_view uri, ByteView datagram,
                 TopicKind expectedKind, std::optional<IPv4> unicastDestination,
                 OVNetworkLinkInterface* link) {
  const std::optional<Topic> topic = parseTopic(uri);
  if (!topic || topic->kind != expectedKind) return false;
  const std::optional<IPv4> group = multicastAddressForTopic(uri);
  if (!group) return false;
  const IPv4 destination = unicastDestination.value_or(*group);
  if (isMulticast(destination))
    return socket.sendPacketWithMulticastTtl(destination, kSignetPort, datagram, kMulticastTtl,
                                             link);
  return socket.sendPacket(destination, kSignetPort, datagram, link);
}

bool sendMessage(OVUdpSocket& socket, const BuiltPacket& packet, TopicKind expectedKind,
                 std::optional<IPv4> unicastDestination, OVNetworkLinkInterface* link) {
  return sendMessage(socket, packet.uri, packet.datagram, expectedKind, unicastDestination, link);
}

}  // namespace signet
