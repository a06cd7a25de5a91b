#pragma once

// What the manager believes of a node message before it touches its tables, and how a
// node's TLVs become a node record. Every value is read with the codec's one reader per TLV.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "IPv4.h"
#include "NodeTable.h"
#include "ParsedPacket.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {

inline constexpr uint16_t kAnyEndpoint = 0xFFFF;

// One complete E1.20 response or request frame: sizes, start codes, lengths and checksum.
bool isValidRdmFrame(ByteView frame);

// Valid, distinct scopes of `scopes`; else the default scope when valid; else "local".
std::vector<std::string> effectiveScopes(std::span<const std::string> scopes,
                                         std::string_view defaultScope);
// `scope` is one of `scopes` or, when that list is empty, of effectiveScopes({}, default).
bool isScopeInList(std::string_view scope, std::span<const std::string> scopes,
                   std::string_view defaultScope);

// A type of this class may stand at this endpoint (0xFFFF fits every class).
bool endpointClassFits(TidScope scope, uint16_t endpoint);

bool isNodeMessageConsistent(const ParsedPacket& packet, const Topic& topic);
bool hasNodeContent(const ParsedPacket& packet);
bool isRdmMessage(const ParsedPacket& packet);
bool isRdmContentValid(const ParsedPacket& packet, const Topic& topic);
std::string nodeNameFromTlvs(const ParsedPacket& packet);

// The node record the message's TLVs describe; none when a TLV does not read, stands at the
// wrong endpoint or names another TUID, or nothing describes the node.
std::optional<DiscoveredNode> parseDiscoveryPayload(const ParsedPacket& packet,
                                                    std::span<const std::string> scopes,
                                                    std::string_view defaultScope, IPv4 source,
                                                    uint16_t sourcePort);

// A manager may SET this TLV at this endpoint.
bool isSetTlvValueValid(uint16_t tid, ByteView value, uint16_t endpoint);

}  // namespace signet
