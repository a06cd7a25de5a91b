#pragma once

// The manager's picture of the Sig-Net nodes: one record per node TUID, merged from every
// answer, with the change reports the protocol manager acts on. The table takes no lock of
// its own; its owner (signet::Manager) calls it under the port's intake lock.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TlvCodec.h"
#include "Tuid.h"

namespace signet {

// Bit i of the masks stands for the i-th type of 0x0501 ... 0x0506, 0x0581 ... 0x0585.
struct NodeNetworkData {
  static constexpr uint16_t kDefaultWritableMask = 0x03DF;  // all but 0x0506 and 0x0585

  MacAddressBytes macAddress{};
  uint8_t ipv4Mode = 0;  // 0 static, 1 DHCP
  uint32_t ipv4Address = 0;
  uint32_t ipv4Netmask = 0;
  uint32_t ipv4Gateway = 0;
  uint32_t activeIpv4Address = 0;
  uint32_t activeIpv4Netmask = 0;
  uint32_t activeIpv4Gateway = 0;
  uint8_t ipv6Mode = 0;
  Ipv6AddressBytes ipv6Address{};
  uint8_t ipv6PrefixLength = 0;
  Ipv6AddressBytes ipv6Gateway{};
  Ipv6AddressBytes activeIpv6Address{};
  uint8_t activeIpv6PrefixLength = 0;
  Ipv6AddressBytes activeIpv6Gateway{};
  uint16_t presentMask = 0;
  uint16_t writableMask = kDefaultWritableMask;

  friend bool operator==(const NodeNetworkData&, const NodeNetworkData&) = default;
};

// One security-event report of the node (TLV 0xFF01), keyed by its code.
struct NodeSecurityEvent {
  uint16_t code = 0;
  uint32_t count = 0;
  uint8_t addressFamily = 0;
  std::array<uint8_t, 16> address{};
  uint8_t addressLength = 0;

  friend bool operator==(const NodeSecurityEvent&, const NodeSecurityEvent&) = default;
};

enum class NodeState : uint8_t { None = 0, Online = 1, Lost = 2 };

struct DiscoveredNode {
  Tuid tuid{};
  uint16_t endpoint = 0;
  std::optional<uint32_t> soem;         // value A of 0x0002
  std::optional<uint16_t> changeCount;  // value B of 0x0002 or 0x0003
  uint8_t protocolVersion = 0;          // 0x0603
  uint32_t softwareVersion = 0;         // 0x0604
  std::string softwareVersionLabel;
  std::string deviceLabel;                    // 0x0605, the node name
  std::string modelDescription;               // 0x060B
  uint32_t roles = 0;                         // 0x0609
  std::optional<uint16_t> dataEndpointCount;  // 0x0602
  std::optional<uint16_t> rootMulticastMode;  // 0x0606
  std::optional<uint32_t> otwPort;            // 0x060D: port << 8 | protocol bits
  std::optional<uint32_t> rootIdentify;       // 0x0607
  std::optional<uint32_t> rootStatus;         // 0x0608
  std::string uriScope;
  std::vector<uint16_t> supportedTids;  // 0x0601
  std::vector<NodeSecurityEvent> securityEvents;
  std::optional<std::string> diagnostic;                // 0xFF02
  uint16_t endpointUniverse = 0;                        // 0x0901
  std::string endpointLabel;                            // 0x0902
  uint32_t endpointCapabilities = 0;                    // 0x0904; bits 2 and 3 gate the TOD request
  std::optional<uint32_t> endpointMulticast;            // 0x0903
  std::optional<uint64_t> endpointDirection;            // 0x0905; bit 2: the endpoint carries RDM
  std::optional<std::vector<uint8_t>> inputPriorities;  // 0x0906
  std::optional<uint32_t> endpointStatus;               // 0x0907
  std::optional<std::array<uint16_t, 2>> endpointFailover;  // 0x0908
  std::optional<std::array<uint8_t, 2>> dmxTiming;          // 0x0909
  std::optional<uint8_t> maximumRefresh;                    // 0x090A, at least 44
  std::optional<uint8_t> endpointProtocol;                  // 0x090B
  std::optional<uint8_t> endpointIdentify;                  // 0x090C
  std::optional<std::vector<uint8_t>> levelFoldback;        // 0xFF03
  std::optional<uint8_t> rdmConfig;                         // 0x0305
  std::optional<uint8_t> rdmLimit;                          // 0x0306 a
  std::optional<uint8_t> rdmCredits;                        // 0x0306 b
  std::optional<NodeNetworkData> network;
  std::string uriPath;
  std::string scope;
  uint32_t ipv4Address = 0;  // host order
  uint16_t sourcePort = 0;
  bool authenticated = true;
  bool openMode = false;
  bool writeLocked = false;
  bool scopeAccepted = true;
  bool offboarded = false;  // the node holds no keys and sends offboarded beacons
  // The reason code of the last message refused from the node (0 to 8 are the known ones).
  std::optional<uint8_t> rejectionReason;
  std::string keySetName;
  std::string keySetLabel;
  NodeState state = NodeState::None;
  int64_t firstSeen = 0;  // microseconds of the process clock
  int64_t lastSeen = 0;

  friend bool operator==(const DiscoveredNode&, const DiscoveredNode&) = default;
};

enum class DiscoveryUpdateKind : uint8_t { Seen = 0, New = 1, Changed = 2, Removed = 3, Lost = 4 };

struct DiscoveryUpdate {
  DiscoveryUpdateKind kind = DiscoveryUpdateKind::Seen;
  DiscoveredNode node;
  bool changeFlag = false;  // both records carried a change count and the two differ
};

// `incoming` merged into `stored` by the per-field rules; the table's state and times stay.
DiscoveredNode mergeNode(const DiscoveredNode& stored, const DiscoveredNode& incoming);
// The two records are equal in every field but the table's state and times.
bool sameNodeContent(const DiscoveredNode& a, const DiscoveredNode& b);

class NodeTable {
 public:
  static constexpr size_t kMaxNodes = 256;
  using Clock = std::function<int64_t()>;  // microseconds of the process clock
  using UpdateCallback = std::function<void(const DiscoveryUpdate&)>;

  explicit NodeTable(Clock clock);

  void setUpdateCallback(UpdateCallback callback) { callback_ = std::move(callback); }

  std::optional<DiscoveryUpdate> upsert(const DiscoveredNode& node);
  std::optional<DiscoveryUpdate> markLost(const Tuid& tuid);
  // Online records silent for more than `limit` go lost, each reported once.
  std::vector<DiscoveryUpdate> expire(int64_t now, int64_t limit);
  const DiscoveredNode* find(const Tuid& tuid) const;
  void clear() { nodes_.clear(); }

  const std::vector<DiscoveredNode>& nodes() const { return nodes_; }

 private:
  DiscoveredNode* findMutable(const Tuid& tuid);
  void report(const DiscoveryUpdate& update) const;

  Clock clock_;
  std::vector<DiscoveredNode> nodes_;
  UpdateCallback callback_;
};

}  // namespace signet
