// The Sig-Net part of an extracted device: its values and its description lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "SignetDeviceInfo.h"
#include "SignetNodeDescription.h"

namespace {

using UIDeviceFactory::describeSignetNode;

constexpr Uuid kNodeUuid = {0x5c, 0x1a, 0x0f, 0x3e, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0x01, 0x2c};

signet::DiscoveredNode bareNode() {
  signet::DiscoveredNode node;
  node.tuid = {0x22, 0xA6, 0x00, 0x00, 0x0B, 0xCD};
  node.soem = 0x22A60042;
  return node;
}

ExtractedSignetPart partOf(signet::DiscoveredNode node) {
  signet::DeviceInfo record(std::move(node));
  UnifiedDevice device(UnifiedDeviceId(kNodeUuid, IPv4(), {}, {}));
  device.addDevice(UnifiedDevice::Protocol::SIGNET, &record);
  return describeSignetNode(device);
}

std::vector<std::string> linesOf(const signet::DiscoveredNode& node) {
  return partOf(node).productDetails.value_or(std::vector<std::string>{"<no lines>"});
}

// The lines after TUID and SOEM.
std::vector<std::string> extraLinesOf(const signet::DiscoveredNode& node) {
  std::vector<std::string> lines = linesOf(node);
  EXPECT_GE(lines.size(), 2u);
  lines.erase(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size()));
  return lines;
}

using Lines = std::vector<std::string>;

TEST(SignetNodeDescription, ABareNodeHasTwoLines) {
  const ExtractedSignetPart part = partOf(bareNode());
  EXPECT_EQ(part.productDetails, (Lines{"TUID 22A600000BCD", "SOEM 0x22A60042"}));
  EXPECT_EQ(part.modelId, "0x0042");
  EXPECT_EQ(part.manufacturerLabel, "Havrel Lighting Inc.");
  EXPECT_FALSE(part.deviceName || part.modelDescription || part.ipAddress || part.softwareLabel ||
               part.dmxUniverse || part.nodeType);

  signet::DiscoveredNode zero = bareNode();
  zero.soem = 0x00000000;
  const ExtractedSignetPart zeroPart = partOf(zero);
  EXPECT_EQ(zeroPart.modelId, "0x0000");
  EXPECT_EQ(zeroPart.manufacturerLabel, std::nullopt);
  EXPECT_EQ(zeroPart.productDetails->at(1), "SOEM 0x00000000");
  zero.soem.reset();
  EXPECT_EQ(partOf(zero).productDetails->at(1), "SOEM 0x00000000") << "no SOEM reads as 0";
}

TEST(SignetNodeDescription, Values) {
  signet::DiscoveredNode node = bareNode();
  node.soem = 0x00040001;
  node.deviceLabel = "Truss node";
  node.modelDescription = "Gate  8  ";
  node.softwareVersionLabel = "v1.2";
  node.ipv4Address = 0x0A000021;
  node.endpointUniverse = 12;
  const ExtractedSignetPart part = partOf(node);
  EXPECT_EQ(part.deviceName, "Truss node");
  EXPECT_EQ(part.manufacturerLabel, "Unknown (0x4)");
  EXPECT_EQ(part.modelId, "0x0001");
  EXPECT_EQ(part.modelDescription, "Gate  8");
  EXPECT_EQ(part.softwareLabel, "v1.2");
  EXPECT_EQ(part.ipAddress, "10.0.0.33");
  EXPECT_EQ(part.dmxUniverse, 12);
}

TEST(SignetNodeDescription, Roles) {
  struct Row {
    uint32_t roles;
    std::optional<NodeTypeValue> nodeType;
    Lines lines;
  };
  const Row rows[] = {
      {0x05, NodeTypeValue::Node, {"Roles Node/Manager"}},
      {0x02, std::nullopt, {"Roles Sender"}},
      {0x04, NodeTypeValue::Controller, {"Roles Manager"}},
      {0x0F, NodeTypeValue::Node, {"Roles Node/Sender/Manager/Visualiser"}},
      {0x80, std::nullopt, {}},  // no known role bit: no line
      {0x00, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.roles);
    signet::DiscoveredNode node = bareNode();
    node.roles = row.roles;
    EXPECT_EQ(partOf(node).nodeType, row.nodeType);
    EXPECT_EQ(extraLinesOf(node), row.lines);
  }
}

TEST(SignetNodeDescription, OneLinePerOptionalValue) {
  using Edit = void (*)(signet::DiscoveredNode&);
  struct Row {
    const char* name;
    Edit edit;
    Lines lines;
  };
  const Row rows[] = {
      {"direction 6",
       [](auto& n) { n.endpointDirection = 6; },
       {"Endpoint Direction Supplier + RDM"}},
      {"direction 4",
       [](auto& n) { n.endpointDirection = 4; },
       {"Endpoint Direction Disabled + RDM"}},
      {"direction 3", [](auto& n) { n.endpointDirection = 3; }, {"Endpoint Direction Fallback"}},
      {"status 0", [](auto& n) { n.endpointStatus = 0; }, {"Endpoint Status Idle"}},
      {"status 0x81",
       [](auto& n) { n.endpointStatus = 0x81; },
       {"Endpoint Status Active/Unknown 0x00000080"}},
      {"status 0x48",
       [](auto& n) { n.endpointStatus = 0x48; },
       {"Endpoint Status Receiving Sig-Net Level/Failover Active"}},
      {"status 0x100",
       [](auto& n) { n.endpointStatus = 0x100; },
       {"Endpoint Status Idle/Unknown 0x00000100"}},
      {"equal priorities",
       [](auto& n) {
         n.inputPriorities = std::vector<uint8_t>{100, 100, 100};
       },
       {"Input Priority 100"}},
      {"mixed priorities",
       [](auto& n) {
         n.inputPriorities = std::vector<uint8_t>{100, 50};
       },
       {"Input Priorities per slot"}},
      {"empty priorities",
       [](auto& n) { n.inputPriorities = std::vector<uint8_t>{}; },
       {"Input Priorities per slot"}},
      {"failover scene",
       [](auto& n) {
         n.endpointFailover = std::array<uint16_t, 2>{3, 12};
       },
       {"Endpoint Failover Scene 12"}},
      {"failover blackout",
       [](auto& n) {
         n.endpointFailover = std::array<uint16_t, 2>{1, 12};
       },
       {"Endpoint Failover Blackout"}},
      {"failover beyond",
       [](auto& n) {
         n.endpointFailover = std::array<uint16_t, 2>{9, 0};
       },
       {"Endpoint Failover Unknown (9)"}},
      {"timing",
       [](auto& n) {
         n.dmxTiming = std::array<uint8_t, 2>{1, 2};
       },
       {"DMX Timing Change-Only Minimum"}},
      {"timing beyond",
       [](auto& n) {
         n.dmxTiming = std::array<uint8_t, 2>{2, 3};
       },
       {"DMX Timing Unknown (2) Unknown (3)"}},
      {"refresh", [](auto& n) { n.maximumRefresh = 44; }, {"Maximum Refresh 44 Hz"}},
      {"protocol", [](auto& n) { n.endpointProtocol = 1; }, {"Endpoint Protocol Art-Net 4"}},
      {"protocol beyond",
       [](auto& n) { n.endpointProtocol = 200; },
       {"Endpoint Protocol Unknown (200)"}},
      {"identify", [](auto& n) { n.endpointIdentify = 2; }, {"Endpoint Identify Full"}},
      {"identify beyond",
       [](auto& n) { n.endpointIdentify = 3; },
       {"Endpoint Identify Unknown (3)"}},
      {"multicast",
       [](auto& n) { n.endpointMulticast = 0xEFFE0001; },
       {"Endpoint Multicast 239.254.0.1"}},
      {"capabilities",
       [](auto& n) { n.endpointCapabilities = 0x1D; },
       {"Endpoint Capabilities Consumes Level/Consumes RDM/Supplies RDM/Virtual Endpoint"}},
      {"unknown capabilities", [](auto& n) { n.endpointCapabilities = 0x20; }, {}},
      {"rdm config", [](auto& n) { n.rdmConfig = 0x0A; }, {"RDM Config 0x0A"}},
      {"rdm fifo", [](auto& n) { n.rdmLimit = 4, n.rdmCredits = 3; }, {"RDM FIFO 3/4 available"}},
      {"half a fifo", [](auto& n) { n.rdmLimit = 4; }, {}},
      {"foldback",
       [](auto& n) { n.levelFoldback = std::vector<uint8_t>(24, 0); },
       {"Level Foldback 24 slots"}},
      {"endpoint text wins",
       [](auto& n) { n.endpointLabel = "Out A", n.endpoint = 2; },
       {"Endpoint Out A"}},
      {"endpoint number", [](auto& n) { n.endpoint = 2; }, {"Endpoint 2"}},
      {"universe", [](auto& n) { n.endpointUniverse = 7; }, {"Universe 7"}},
      {"scope", [](auto& n) { n.uriScope = "local"; }, {"Scope local"}},
      {"uri",
       [](auto& n) { n.uriPath = "/sig-net/v1/local/node/22A600000BCD/0"; },
       {"URI /sig-net/v1/local/node/22A600000BCD/0"}},
      {"version", [](auto& n) { n.protocolVersion = 1; }, {"SigNet v1"}},
      {"data endpoints", [](auto& n) { n.dataEndpointCount = 0; }, {"Data Endpoints 0"}},
      {"root multicast", [](auto& n) { n.rootMulticastMode = 0; }, {"Root Multicast Default"}},
      {"custom multicast", [](auto& n) { n.rootMulticastMode = 1; }, {"Root Multicast Custom"}},
      {"otw", [](auto& n) { n.otwPort = (5683u << 8) | 0x1F; }, {"OTW Port 5683 Protocols 0x1F"}},
      {"root identify", [](auto& n) { n.rootIdentify = 2; }, {"Root Identify 2"}},
      {"root status", [](auto& n) { n.rootStatus = 0x0C; }, {"Root Status 0x0000000C"}},
      {"diagnostic", [](auto& n) { n.diagnostic = "fan stalled"; }, {"Diagnostic fan stalled"}},
      {"empty diagnostic", [](auto& n) { n.diagnostic = ""; }, {}},
      {"tids",
       [](auto& n) {
         n.supportedTids = {0x0001, 0x0901};
       },
       {"Supported TIDs 0x0001 0x0901"}},
      {"security events",
       [](auto& n) {
         n.securityEvents = {{0x0001, 3}, {0x0104, 70000}};
       },
       {"Security Event 0x0001 count 3", "Security Event 0x0104 count 70000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    signet::DiscoveredNode node = bareNode();
    row.edit(node);
    EXPECT_EQ(extraLinesOf(node), row.lines);
  }
}

TEST(SignetNodeDescription, NetworkBlockLinesFollowItsPresenceBits) {
  signet::NodeNetworkData network;
  network.macAddress = {0x02, 0xAB, 0xCD, 0x00, 0x00, 0x0F};
  network.ipv4Mode = 1;
  network.activeIpv4Address = 0x0A000021;
  network.activeIpv4Netmask = 0xFFFFFF00;
  network.activeIpv4Gateway = 0x0A0000FE;
  network.ipv6Mode = 5;
  network.activeIpv6Address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  network.activeIpv6PrefixLength = 64;
  network.activeIpv6Gateway = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  network.ipv4Address = 0x0A000099;  // the configured address, not the active one
  struct Row {
    uint16_t present;
    Lines lines;
  };
  const Row rows[] = {
      {0x0001, {"MAC 02:AB:CD:00:00:0F"}},
      {0x0002, {"IPv4 Mode DHCP"}},
      {0x0020, {"Active IPv4 10.0.0.33", "IPv4 Netmask 255.255.255.0", "IPv4 Gateway 10.0.0.254"}},
      {0x0040, {"IPv6 Mode Unknown"}},
      {0x0400,
       {"Active IPv6 2001:0DB8:0000:0000:0000:0000:0000:0001/64",
        "IPv6 Gateway FE80:0000:0000:0000:0000:0000:0000:0001"}},
      {0x039C, {}},  // only the bits that print nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.present);
    signet::DiscoveredNode node = bareNode();
    node.network = network;
    node.network->presentMask = row.present;
    EXPECT_EQ(extraLinesOf(node), row.lines);
  }
  signet::DiscoveredNode node = bareNode();
  node.network = network;
  node.network->presentMask = 0x0042;
  node.network->ipv4Mode = 0;
  node.network->ipv6Mode = 1;
  EXPECT_EQ(extraLinesOf(node), (Lines{"IPv4 Mode Static", "IPv6 Mode SLAAC"}));
}

TEST(SignetNodeDescription, LinesKeepTheirOrder) {
  signet::DiscoveredNode node = bareNode();
  node.uriScope = "local";
  node.protocolVersion = 1;
  node.endpoint = 1;
  node.endpointUniverse = 3;
  node.roles = 0x01;
  node.endpointDirection = 1;
  node.endpointStatus = 1;
  node.supportedTids = {0x0605};
  node.network.emplace();
  node.network->presentMask = 0x0002;
  EXPECT_EQ(linesOf(node),
            (Lines{"TUID 22A600000BCD", "SOEM 0x22A60042", "Scope local", "SigNet v1", "Endpoint 1",
                   "Universe 3", "Roles Node", "Endpoint Direction Consumer",
                   "Endpoint Status Active", "Supported TIDs 0x0605", "IPv4 Mode Static"}));
}

TEST(SignetNodeDescription, WithoutARecordEveryMemberIsAbsent) {
  UnifiedDevice device(UnifiedDeviceId(kNodeUuid, IPv4(), {}, {}));
  EXPECT_EQ(describeSignetNode(device), ExtractedSignetPart{});
  util::DeviceInfoBase other;
  device.addDevice(UnifiedDevice::Protocol::SIGNET, &other);
  EXPECT_EQ(describeSignetNode(device), ExtractedSignetPart{});
}

}  // namespace
