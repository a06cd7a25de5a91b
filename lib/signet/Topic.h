#pragma once

// Sig-Net URI paths ("/sig-net/v1/<scope>/<resource>/..."), the topics they name, TUID texts
// and the multicast group of each topic. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IPv4.h"
#include "SignetBytes.h"
#include "Tuid.h"

namespace signet {

enum class TopicKind : uint8_t {
  None = 0,
  Level = 1,
  Preview = 3,
  Sync = 4,
  Timecode = 5,
  Aux = 6,
  Poll = 7,
  Manager = 8,
  Node = 9,
  NodeBeacon = 10,
  NodeLost = 11,
};

struct Topic {
  TopicKind kind = TopicKind::None;
  // False only when the TUID segment holds a lower-case hex digit.
  bool canonical = true;
  std::string scope;
  std::optional<uint16_t> universe;        // Level, Preview: 1 to 63999
  std::optional<uint16_t> timecodeStream;  // Timecode: 1 to 255
  std::optional<EndpointAddress> address;  // Aux, Manager, Node; NodeBeacon/NodeLost at 0
  std::string text;                        // the whole path as given
};

inline constexpr std::string_view kDefaultScope = "local";
inline constexpr size_t kMaxScopeLength = 32;
inline constexpr uint16_t kMaxUniverse = 63999;
inline constexpr uint16_t kMaxTimecodeStream = 255;

inline constexpr IPv4 kAuxGroup = IPv4::fromOctets(239, 254, 255, 248);
inline constexpr IPv4 kPreviewGroup = IPv4::fromOctets(239, 254, 255, 249);
inline constexpr IPv4 kSyncGroup = IPv4::fromOctets(239, 254, 255, 250);
inline constexpr IPv4 kManagerGroup = IPv4::fromOctets(239, 254, 255, 251);
inline constexpr IPv4 kPollGroup = IPv4::fromOctets(239, 254, 255, 252);
inline constexpr IPv4 kNodeGroup = IPv4::fromOctets(239, 254, 255, 253);
inline constexpr IPv4 kNodeLostGroup = IPv4::fromOctets(239, 254, 255, 254);
inline constexpr IPv4 kNodeBeaconGroup = IPv4::fromOctets(239, 254, 255, 255);
// Level data of universe u goes to 239.254.0.((u - 1) mod 109 + 1).
inline constexpr uint16_t kUniverseGroupCount = 109;

std::optional<Topic> parseTopic(std::string_view path);

// No group for a path that does not parse or whose TUID is not canonical.
std::optional<IPv4> multicastAddressForTopic(std::string_view path);
std::optional<IPv4> universeMulticastAddress(uint16_t universe);
IPv4 previewMulticastAddress();

// Builders concatenate; they do not check their inputs.
std::string buildUri(std::string_view scope, std::string_view resource);
std::string managerUri(const EndpointAddress& address, std::string_view scope);
std::string nodeUri(const EndpointAddress& address, std::string_view scope);
std::string nodeLostUri(const Tuid& tuid, std::string_view scope);
std::string localNodeBeaconUri(const Tuid& tuid);
std::string pollUri(std::string_view scope);

// The segments of a path as Uri-Path options carry them (the leading "/" dropped, split at
// every "/"): the options re-join to exactly this path, so the sealed URI text matches.
std::vector<std::string_view> uriPathSegments(std::string_view path);

// 12 upper-case hex digits, byte 0 first.
std::string tuidToHex(const Tuid& tuid);
// True when the text is exactly 12 hex digits of either case.
bool parseTuid(std::string_view text, Tuid& out);
// Every character "0"-"9" or "A"-"F"; true for an empty text.
bool isUppercaseHex(std::string_view text);
// 1 to 32 characters of RFC 3986's unreserved set.
bool isValidScope(std::string_view text);
// Decimal without a leading zero (except "0" itself), at most 65535.
bool parseDecimalU16(std::string_view text, uint16_t& out);

// Why a path that parseTopic refused is not a Sig-Net path.
std::string describeUriProblem(std::string_view path);
// Empty, or why a TUID segment is not canonical (with the canonical form where one exists).
std::string checkTuidSegment(ByteView segment);
// checkTuidSegment of the path's TUID segment for node, manager, node_beacon and node_lost.
std::string tuidSegmentProblem(std::string_view path);

// The manager side's name.
inline std::string tuidToString(const Tuid& tuid) { return tuidToHex(tuid); }

}  // namespace signet
