#pragma once

// How every message a Sig-Net node sends becomes one datagram: the CoAP framing with the
// node's own Uri-Path and security header, the unauthenticated beacon of a wiped node, and
// the sending of node, beacon, lost and poll-reply messages to their topic's group. Every
// failure is silent: an empty packet or false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MessageSenders.h"
#include "NodeRecords.h"
#include "SendMessage.h"
#include "SignetBytes.h"

class OVUdpSocket;
class OVNetworkLinkInterface;

namespace signet {

struct NodePollHandlingResult;

// Sealed over `uri` as given (mode 0 with `key`, mode 1 open); the Uri-Path options are the
// config's TUID and `endpoint` under the URI's scope. Only node, node_beacon and node_lost
// URIs assemble, and a wiped config (mode 255) assembles nothing. The size is not checked.
// An answer carries the token of the request it answers.
std::optional<BuiltPacket> buildNodePacket(const NodeConfig& config, uint16_t endpoint,
                                           uint16_t messageId, std::string uri, ByteView payload,
                                           Bytes32View key, ByteView token = {});

// The beacon of a wiped node: mode 255, no code, scope "local", whatever the config's scope.
std::optional<BuiltPacket> buildBeaconPacket(const NodeConfig& config, std::string_view text,
                                             uint32_t flags,
                                             const std::optional<OtwPortValue>& otwPort,
                                             uint16_t messageId);

// To the topic's group on UDP 5683 with TTL 32; false unless the URI is of the named kind.
bool sendMessage(OVUdpSocket& socket, const BuiltPacket& packet,
                 OVNetworkLinkInterface* link = nullptr);
bool sendNodeBeacon(OVUdpSocket& socket, const BuiltPacket& packet,
                    OVNetworkLinkInterface* link = nullptr);
bool sendNodeLost(OVUdpSocket& socket, const BuiltPacket& packet,
                  OVNetworkLinkInterface* link = nullptr);
bool sendPollReply(OVUdpSocket& socket, const NodePollHandlingResult& reply,
                   OVNetworkLinkInterface* link = nullptr);

SenderId senderIdOf(const Tuid& tuid, uint16_t endpoint);

}  // namespace signet
