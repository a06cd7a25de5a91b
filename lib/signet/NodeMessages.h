#pragma once

// The node messages of a Sig-Net node, built from a NodeAnswer: the node message of a poll
// (one datagram, or fragments that each fit 1400 bytes), the supported-TLV list, the answer
// to a request, the announcement and lost notice, and the security-event report. Pure
// functions: the caller supplies the sequence numbers through the answer's config.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MessageSenders.h"
#include "NodeRecords.h"
#include "PacketWriter.h"
#include "SignetBytes.h"

namespace signet {

// Sorted, without duplicates.
std::vector<uint16_t> supportedTlvTypes(const NodeAnswer& answer);

// The node message of the answer's endpoint and detail level; none for an endpoint of a node
// that has none, or when a value does not write.
std::optional<BuiltPacket> buildNodeMessage(const NodeAnswer& answer, Bytes32View key);

// The config (with its next sequence number) of each fragment after the first; none stops.
using NextConfig = std::function<std::optional<NodeConfig>()>;
// The node message, split where it exceeds 1400 bytes: every fragment starts with the node
// identity and carries its own sequence number. Empty when any part fails.
std::vector<BuiltPacket> buildNodeMessages(const NodeAnswer& answer, Bytes32View key,
                                           const NextConfig& nextConfig);

// The types asked for that the addressed endpoint can answer, in the order asked, then the
// RDM replies and, for a changed answer, the acknowledgement.
std::optional<BuiltPacket> buildAnswer(const NodeAnswer& answer, Bytes32View key);

// The node summary (identity with `revision`, protocol byte, roles, endpoint count, multicast
// mode, optional port) of an announcement or lost notice.
bool writeNodeSummaryTlvs(PacketWriter& writer, const NodeConfig& config, const NodeRootData& root,
                          uint16_t revision);

std::optional<BuiltPacket> buildSecurityEventPacket(const NodeConfig& config,
                                                    const SecurityEventInfo& entry,
                                                    uint16_t messageId, Bytes32View key);

// Whether a type of this scope may be answered at this endpoint (0 the root, 1 to 0xFF00 an
// endpoint; no type above); the node identity fits everywhere.
bool answerScopeFits(uint16_t type, TidScope scope, uint16_t endpoint);

}  // namespace signet
