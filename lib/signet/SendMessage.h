#pragma once

// How the manager's services and the node role send a built Sig-Net message: the URI must
// name the expected kind and have a group; multicast destinations go out with a TTL of 32.

#include <cstdint>
#include <optional>
#include <string_view>

#include "IPv4.h"
#include "SignetBytes.h"
#include "Topic.h"

class OVUdpSocket;
class OVNetworkLinkInterface;

namespace signet {

struct BuiltPacket;

inline constexpr uint8_t kMulticastTtl = 32;

// Sends the datagram to UDP 5683 at the URI's group, or at `unicastDestination` when given
// (a poll to one known node). False when the URI does not parse as `expectedKind` with a
// group, or when the socket refused the datagram.
bool sendMessage(OVUdpSocket& socket, std::string_view uri, ByteView datagram,
                 TopicKind expectedKind, std::optional<IPv4> unicastDestination = std::nullopt,
                 OVNetworkLinkInterface* link = nullptr);
bool sendMessage(OVUdpSocket& socket, const BuiltPacket& packet, TopicKind expectedKind,
                 std::optional<IPv4> unicastDestination = std::nullopt,
                 OVNetworkLinkInterface* link = nullptr);

}  // namespace signet
