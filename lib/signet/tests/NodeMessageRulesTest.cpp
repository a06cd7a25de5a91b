#include <gtest/gtest.h>

#include <functional>

#include "ManagerTestSupport.h"
#include "NodeMessageRules.h"

namespace signet {
namespace {

using namespace signet::test;
using Tlvs = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

struct Parsed {
  std::vector<uint8_t> bytes;
  ParsedPacket packet;
  Topic topic;
};

// Keeps the datagram alive: the parsed TLVs are views into it.
std::unique_ptr<Parsed> parse(uint16_t endpoint, Tlvs tlvs) {
  auto out = std::make_unique<Parsed>();
  NodeMessage m = endpointMessage(endpoint, std::move(tlvs));
  out->bytes = nodeDatagram(m);
  out->packet = *parsePacket(out->bytes);
  out->topic = *parseTopic(out->packet.uri);
  return out;
}

std::optional<DiscoveredNode> discover(uint16_t endpoint, Tlvs tlvs) {
  auto p = parse(endpoint, std::move(tlvs));
  const std::vector<std::string> scopes;
  return parseDiscoveryPayload(p->packet, scopes, "local", IPv4::fromOctets(10, 0, 0, 9), 4000);
}

TEST(NodeMessageRulesTest, Consistency) {
  struct Case {
    const char* name;
    uint16_t endpoint;
    Tlvs tlvs;
    bool consistent;
  };
  const std::vector<Case> cases = {
      {"node-level type at endpoint 5", 5, {{0x0605, textValue("A")}}, false},
      {"node-level type at endpoint 0", 0, {{0x0605, textValue("A")}}, true},
      {"endpoint type at endpoint 0", 0, {{0x0901, u16be(1)}}, false},
      {"endpoint 65281", 65281, {{0x0901, u16be(1)}}, false},
      {"0xFFFF skips the class rule", 0xFFFF, {{0x0605, textValue("A")}}, true},
      {"identity not first",
       0,
       {{0x0605, textValue("A")}, {0x0002, identityValue(kNodeTuid)}},
       false},
      {"identity of another TUID", 0, {{0x0002, identityValue(kOwnTuid)}}, false},
      {"status alone, first byte 0", 0, {{0x0003, {0, 0, 1}}}, true},
      {"status alone, first byte 1", 0, {{0x0003, {1, 0, 1}}}, false},
      {"status not last", 0, {{0x0003, {0, 0, 1}}, {0x0605, textValue("A")}}, false},
      {"identity and status", 0, {{0x0002, identityValue(kNodeTuid)}, {0x0003, {0, 0, 1}}}, false},
      {"unreadable listed type", 1, {{0x0303, {1}}}, false},
      {"RDM response is allowed", 1, {{0x0302, rdmFrame()}}, true},
      {"no TLVs", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.endpoint, c.tlvs);
    EXPECT_EQ(isNodeMessageConsistent(p->packet, p->topic), c.consistent);
  }
}

TEST(NodeMessageRulesTest, RdmMessageAndContent) {
  EXPECT_TRUE(isRdmMessage(parse(1, {{0x0306, {3, 1}}, {0x8001, {}}, {0x9000, {1}}})->packet));
  EXPECT_FALSE(isRdmMessage(parse(1, {{0x0306, {3, 1}}, {0x0901, u16be(1)}})->packet));
  EXPECT_TRUE(isRdmMessage(parse(1, {{0x0304, {1, 1}}})->packet));
  auto good = parse(1, {{0x0302, rdmFrame()}, {0x0302, rdmFrame(5)}, {0x0306, {3, 1}}});
  EXPECT_TRUE(isRdmContentValid(good->packet, good->topic));
  auto twoQueues = parse(1, {{0x0306, {3, 1}}, {0x0306, {3, 1}}});
  EXPECT_FALSE(isRdmContentValid(twoQueues->packet, twoQueues->topic));
  auto reversed = parse(1, {{0x0306, {1, 3}}});
  EXPECT_FALSE(isRdmContentValid(reversed->packet, reversed->topic));
  auto atRoot = parse(0, {{0x0302, rdmFrame()}});
  EXPECT_FALSE(isRdmContentValid(atRoot->packet, atRoot->topic));
  auto todWithOther = parse(1, {{0x0304, {1, 1}}, {0x0306, {1, 1}}});
  EXPECT_FALSE(isRdmContentValid(todWithOther->packet, todWithOther->topic));
  // The frame test itself.
  std::vector<uint8_t> frame = rdmFrame(2);
  EXPECT_TRUE(isValidRdmFrame(frame));
  frame[23] = 3;  // parameter data length disagrees with the message length
  EXPECT_FALSE(isValidRdmFrame(frame));
  EXPECT_FALSE(isValidRdmFrame(rdmFrame(0, true)));
  EXPECT_FALSE(isValidRdmFrame(std::vector<uint8_t>(25, 0xCC)));
}

TEST(NodeMessageRulesTest, NodeName) {
  EXPECT_EQ(nodeNameFromTlvs(parse(0, {{0x0605, textValue("Bar")}})->packet), "Bar");
  const std::string printable64(64, 'p');
  EXPECT_EQ(
      nodeNameFromTlvs(parse(0, {{0x0605, {printable64.begin(), printable64.end()}}})->packet),
      printable64);
  const std::string printable65(65, 'p');
  EXPECT_EQ(
      nodeNameFromTlvs(parse(0, {{0x0605, {printable65.begin(), printable65.end()}}})->packet), "");
  EXPECT_FALSE(discover(0, {{0x0605, {printable65.begin(), printable65.end()}}}));
  EXPECT_EQ(discover(0, {{0x0605, {printable64.begin(), printable64.end()}}})->deviceLabel,
            printable64);
}

// One row per TLV of the discovery payload: where it stands, its value, what it stores.
TEST(NodeMessageRulesTest, DiscoveryPayloadPerTlv) {
  struct Row {
    uint16_t tid;
    uint16_t endpoint;
    std::vector<uint8_t> value;
    std::function<bool(const DiscoveredNode&)> stored;  // null: no record
  };
  const auto net = [](uint16_t bit) {
    return [bit](const DiscoveredNode& n) {
      return n.network && n.network->presentMask == (1u << bit) &&
             n.network->writableMask == NodeNetworkData::kDefaultWritableMask;
    };
  };
  const std::vector<uint8_t> ip6(16, 0x20);
  const std::vector<Row> rows = {
      {0x0002, 0, identityValue(kNodeTuid, 9, 3),
       [](auto& n) { return n.soem == 9u && n.changeCount == 3; }},
      {0x0003, 0, {0, 0, 4}, [](auto& n) { return n.changeCount == 4; }},
      {0x0305, 1, {3}, [](auto& n) { return n.rdmConfig == 3; }},
      {0x0305, 1, {4}, nullptr},
      {0x0306, 1, {3, 1}, [](auto& n) { return n.rdmLimit == 3 && n.rdmCredits == 1; }},
      {0x0501, 0, {1, 2, 3, 4, 5, 6}, net(0)},
      {0x0502, 0, {1}, net(1)},
      {0x0502, 0, {2}, nullptr},
      {0x0503, 0, u32be(0x0A000001), net(2)},
      {0x0504, 0, u32be(0xFFFFFF00), net(3)},
      {0x0505, 0, u32be(0x0A0000FE), net(4)},
      {0x0506, 0, cat({u32be(1), u32be(2), u32be(3)}), net(5)},
      {0x0581, 0, {2}, net(6)},  // DHCPv6
      {0x0582, 0, ip6, net(7)},
      {0x0583, 0, {64}, net(8)},
      {0x0584, 0, ip6, net(9)},
      {0x0585, 0, cat({ip6, {64}, ip6}), net(10)},
      {0x0601, 0, cat({u16be(0x0605), u16be(0x0901)}),
       [](auto& n) {
         return n.supportedTids == std::vector<uint16_t>{0x0605, 0x0901};
       }},
      {0x0602, 0, u16be(4), [](auto& n) { return n.dataEndpointCount == 4; }},
      {0x0603, 0, {1}, [](auto& n) { return n.protocolVersion == 1; }},
      {0x0604, 0, cat({u32be(0x010203), {'v', '1'}}),
       [](auto& n) { return n.softwareVersion == 0x010203u && n.softwareVersionLabel == "v1"; }},
      {0x0605, 0, textValue("Bar"), [](auto& n) { return n.deviceLabel == "Bar"; }},
      {0x0605, 1, textValue("Bar"), nullptr},
      {0x0606, 0, {1}, [](auto& n) { return n.rootMulticastMode == 1; }},
      {0x0607, 0, {4}, [](auto& n) { return n.rootIdentify == 4u; }},  // full identify
      {0x0608, 0, u32be(3), [](auto& n) { return n.rootStatus == 3u; }},
      {0x0609, 0, u32be(1), [](auto& n) { return n.roles == 1u; }},
      {0x060B, 0, textValue("Model"), [](auto& n) { return n.modelDescription == "Model"; }},
      {0x060D, 0, {0x16, 0x33, 3}, [](auto& n) { return n.otwPort == 0x163303u; }},
      {0x0901, 1, u16be(63999), [](auto& n) { return n.endpointUniverse == 63999; }},
      {0x0901, 1, u16be(64000), nullptr},
      {0x0901, 0, u16be(1), nullptr},
      {0x0902, 1, textValue("Out"), [](auto& n) { return n.endpointLabel == "Out"; }},
      {0x0903, 1, u32be(0xEFFE0001), [](auto& n) { return n.endpointMulticast == 0xEFFE0001u; }},
      {0x0904, 1, u32be(0x0C), [](auto& n) { return n.endpointCapabilities == 0x0Cu; }},
      {0x0905, 1, {7}, [](auto& n) { return n.endpointDirection == 7u; }},
      {0x0905, 1, {8}, nullptr},
      {0x0906, 1, {100, 100}, [](auto& n) { return n.inputPriorities->size() == 2; }},
      {0x0907, 1, u32be(2), [](auto& n) { return n.endpointStatus == 2u; }},
      {0x0908,
       1,
       {3, 0, 9},
       [](auto& n) {
         return n.endpointFailover == std::array<uint16_t, 2>{3, 9};
       }},
      {0x0909,
       1,
       {1, 2},
       [](auto& n) {
         return n.dmxTiming == std::array<uint8_t, 2>{1, 2};
       }},
      {0x090A, 1, {30}, [](auto& n) { return n.maximumRefresh == 44; }},
      {0x090A, 1, {44}, [](auto& n) { return n.maximumRefresh == 44; }},
      {0x090A, 1, {45}, [](auto& n) { return n.maximumRefresh == 45; }},
      {0x090B, 1, {2}, [](auto& n) { return n.endpointProtocol == 2; }},  // sACN output
      {0x090C, 1, {2}, [](auto& n) { return n.endpointIdentify == 2; }},
      {0xFF01, 0, cat({u16be(5), u32be(2), {0}, u32be(0)}),
       [](auto& n) { return n.securityEvents.size() == 1 && n.securityEvents[0].code == 5; }},
      {0xFF02, 0, {'d', 'i'}, [](auto& n) { return n.diagnostic.has_value(); }},
      {0xFF03, 1, {1, 2, 3}, [](auto& n) { return n.levelFoldback->size() == 3; }},
      {0x8001, 0, {1}, nullptr},  // unlisted only: nothing describes the node
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.tid << " at " << row.endpoint);
    const auto node = discover(row.endpoint, {{row.tid, row.value}});
    EXPECT_EQ(node.has_value(), row.stored != nullptr);
    if (!node) continue;
    EXPECT_TRUE(row.stored(*node));
    EXPECT_EQ(node->tuid, kNodeTuid);
    EXPECT_EQ(node->endpoint, row.endpoint);
    EXPECT_EQ(node->scope, "local");
    EXPECT_EQ(node->ipv4Address, IPv4::fromOctets(10, 0, 0, 9).value());
    EXPECT_EQ(node->sourcePort, 4000);
  }
}

}  // namespace
}  // namespace signet
