#pragma once

// What a Sig-Net node is: its identity and security state, its node-wide data, its one
// endpoint and its security-event entries, and what one node message is built from. Values
// are kept in the widths the TLV writers take; IPv4 addresses in host order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ParsedPacket.h"
#include "TlvCodec.h"
#include "Topic.h"
#include "Tuid.h"

namespace signet {

inline constexpr uint32_t kRoleMask = 0x0F;
// A node of this role has no data endpoints of its own.
inline constexpr uint32_t kRoleWithoutEndpoints = 8;
// Added on the wire in open mode: to the roles and to the root status.
inline constexpr uint32_t kOpenModeRolesBit = 0x80;
inline constexpr uint32_t kOpenModeStatusBit = 0x08;
// Bit of the endpoint direction (0x0905) that lets RDM traffic through the endpoint.
inline constexpr uint8_t kEndpointRdmEnabled = 0x04;
inline constexpr uint8_t kSecurityEventCodeCount = 8;

// One bit per network TLV a request writes (also the node's writable mask).
enum NetworkWriteBit : uint16_t {
  kWriteMac = 0x01,
  kWriteIpv4Mode = 0x02,
  kWriteIpv4Address = 0x04,
  kWriteIpv4Netmask = 0x08,
  kWriteIpv4Gateway = 0x10,
  kWriteIpv6Mode = 0x40,
  kWriteIpv6Address = 0x80,
  kWriteIpv6PrefixLength = 0x100,
  kWriteIpv6Gateway = 0x200,
};
inline constexpr uint16_t kIpv4WriteBits =
    kWriteIpv4Mode | kWriteIpv4Address | kWriteIpv4Netmask | kWriteIpv4Gateway;
inline constexpr uint16_t kIpv6WriteBits =
    kWriteIpv6Mode | kWriteIpv6Address | kWriteIpv6PrefixLength | kWriteIpv6Gateway;
inline constexpr uint16_t kAllNetworkWriteBits = kWriteMac | kIpv4WriteBits | kIpv6WriteBits;

struct NodeConfig {
  Tuid tuid{};
  uint16_t manufacturerCode = 0;
  uint16_t productVariantId = 0;
  std::string scope{kDefaultScope};
  uint16_t endpointCount = 1;  // 0: the node answers for its root only
  uint16_t configurationRevision = 0;
  uint32_t sessionId = 1;
  uint32_t sequenceNumber = 1;                 // the last one used
  uint8_t securityMode = kSecurityModeSecure;  // 0 authenticated, 1 open, 255 wiped

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct NodeNetworkBlock {
  bool present = false;
  MacAddressBytes macAddress{};    // 0x0501
  uint8_t ipv4Mode = 0;            // 0x0502; 0 is static addressing
  uint32_t ipv4Address = 0;        // 0x0503
  uint32_t ipv4Netmask = 0;        // 0x0504
  uint32_t ipv4Gateway = 0;        // 0x0505
  ActiveIpv4Value activeIpv4;      // 0x0506, read-only
  uint8_t ipv6Mode = 0;            // 0x0581
  Ipv6AddressBytes ipv6Address{};  // 0x0582
  uint8_t ipv6PrefixLength = 0;    // 0x0583
  Ipv6AddressBytes ipv6Gateway{};  // 0x0584
  ActiveIpv6Value activeIpv6;      // 0x0585, read-only
  // Writes of the values whose bit is clear are accepted without effect.
  uint16_t writableMask = kAllNetworkWriteBits;

  friend bool operator==(const NodeNetworkBlock&, const NodeNetworkBlock&) = default;
};

struct NodeRootData {
  uint32_t roles = 0;                    // 0x0609; the low four bits are the role
  uint32_t rootStatus = 0;               // 0x0608
  uint8_t rootByte = 1;                  // 0x0603, the protocol version
  SoftwareVersionValue softwareVersion;  // 0x0604
  std::string deviceLabel;               // 0x0605, the node name
  uint8_t rootMulticastMode = 0;         // 0x0606
  uint8_t rootIdentify = 0;              // 0x0607
  std::string modelDescription;          // 0x060B
  std::optional<OtwPortValue> otwPort;   // 0x060D
  uint16_t dataEndpointCount = 1;        // 0x0602 in answers
  NodeNetworkBlock network;
  std::optional<std::string> diagnostic;  // 0xFF02

  friend bool operator==(const NodeRootData&, const NodeRootData&) = default;
};

struct NodeEndpointData {
  uint16_t endpoint = 0;              // 0: none
  uint16_t universe = 0;              // 0x0901
  std::string label;                  // 0x0902
  uint32_t capabilities = 0;          // 0x0904: which 0x0905 values are permitted
  std::optional<uint32_t> multicast;  // 0x0903
  uint8_t direction = 0;              // 0x0905; kEndpointRdmEnabled lets RDM through
  std::optional<std::vector<uint8_t>> inputPriorities;  // 0x0906
  uint32_t status = 0;                                  // 0x0907
  std::optional<EndpointFailoverValue> failover;        // 0x0908
  bool sceneFailoverSupported = true;       // whether a 0x0908 write may choose the scene mode
  std::optional<DmxTimingValue> dmxTiming;  // 0x0909
  std::optional<uint8_t> maximumRefresh;    // 0x090A, read-only
  std::optional<uint8_t> protocol;          // 0x090B
  std::optional<uint8_t> identify;          // 0x090C
  std::optional<std::vector<uint8_t>> levelFoldback;  // 0xFF03
  uint8_t rdmConfig = 0;                              // 0x0305
  // 0x0306: queue size, and the most RDM commands the endpoint takes in one request.
  RdmQueueStateValue rdmQueue;

  friend bool operator==(const NodeEndpointData&, const NodeEndpointData&) = default;
};

struct SecurityEventInfo {
  uint16_t code = 0;
  uint32_t count = 0;  // stays at 0xFFFFFFFF once there
  uint8_t addressFamily = kAddressFamilyIpv4;
  std::array<uint8_t, 16> address{};  // IPv4 in the first four bytes, big-endian
  uint8_t addressLength = 4;

  friend bool operator==(const SecurityEventInfo&, const SecurityEventInfo&) = default;
};

// The entries of codes 1 to 8 with no event counted yet.
std::vector<SecurityEventInfo> initialSecurityEvents();

// What one node message is built from.
struct NodeAnswer {
  NodeConfig config;  // its session id and sequence number go into the message
  NodeRootData root;
  NodeEndpointData endpoint;
  uint16_t addressedEndpoint = 0;  // 0: the root
  uint8_t detailLevel = 0;
  bool rdmHandlerPresent = false;
  bool tableProviderPresent = false;
  bool wipeHookPresent = false;
  std::vector<uint16_t> types;  // asked for
  std::vector<std::vector<uint8_t>> rdmReplies;
  std::vector<SecurityEventInfo> securityEvents;
  bool changed = false;  // acknowledges with TLV 0x0003 and the configuration revision
  uint16_t messageId = 0;
  std::vector<uint8_t> token;  // the request's CoAP token, echoed (RFC 7252 5.3.2)
};

inline bool hasRoleWithoutEndpoints(uint32_t roles) {
  return (roles & kRoleMask) == kRoleWithoutEndpoints;
}

}  // namespace signet
