// Node datagrams byte for byte against fixtures written from the wire tables (CoAP header,
// Uri-Path, the six security options, payload), each parsed back and, when secure, verified
// with the citizen key; the refusals of the assembly; and where each kind is sent.

#include <gtest/gtest.h>

#include <functional>

#include "NodeAssembly.h"
#include "NodeMessages.h"
#include "NodeReceiver.h"
#include "NodeTestSupport.h"
#include "SignetTestBytes.h"
#include "SocketLayerFakes.h"

namespace signet {
namespace {

using namespace signet::test;

NodeAnswer rootAnswer(uint8_t mode) {
  NodeAnswer answer;
  answer.config = testNodeConfig(mode);
  answer.config.sessionId = 1;
  answer.config.sequenceNumber = 7;
  answer.messageId = 0x1234;
  return answer;
}

struct AssemblyRow {
  const char* name;
  std::function<std::optional<BuiltPacket>()> build;
  uint8_t mode;
  const char* expectedHex;
};

class NodeAssemblyTable : public ::testing::TestWithParam<AssemblyRow> {};

TEST_P(NodeAssemblyTable, DatagramMatchesTheWireTables) {
  const AssemblyRow& row = GetParam();
  const std::optional<BuiltPacket> packet = row.build();
  ASSERT_TRUE(packet) << row.name;
  EXPECT_EQ(toHex(packet->datagram), row.expectedHex) << row.name;
  const std::optional<ParsedPacket> parsed = parsePacket(packet->datagram);
  ASSERT_TRUE(parsed) << row.name;
  EXPECT_EQ(parsed->uri, packet->uri);
  EXPECT_EQ(parsed->security.securityMode, row.mode);
  EXPECT_EQ(parsed->security.hmacLength, row.mode == kSecurityModeSecure ? 32u : 0u);
  if (row.mode == kSecurityModeSecure) {
    EXPECT_TRUE(parsed->verify(citizenKey()));
    EXPECT_FALSE(parsed->verify(managerLocalKey()));
  } else {
    EXPECT_EQ(parsed->security.sessionId, 0u);
    EXPECT_EQ(parsed->security.sequenceNumber, 0u);
  }
}

const AssemblyRow kAssemblyRows[] = {
    {"RootLevel0Secure", [] { return buildNodeMessage(rootAnswer(0), citizenKey()); }, 0,
     "50021234b77369672d6e6574027631056c6f63616c046e6f64650c353334393437303030303031"
     "0130e1070400d8135349470000010000d2130000d41300000001d41300000007dd1313fd84975012"
     "de29288fbd6b688b12fc7c3b1d5b777197114ad8dbe752c1332ebdff0002000c5349470000017ff0"
     "000100030602000200010606000100"},
    {"RootLevel0Open", [] { return buildNodeMessage(rootAnswer(1), citizenKey()); }, 1,
     "50021234b77369672d6e6574027631056c6f63616c046e6f64650c353334393437303030303031"
     "0130e1070401d8135349470000010000d2130000d41300000000d41300000000d013ff0002000c53"
     "49470000017ff0000100030602000200010606000100"},
    {"EndpointLevel0InAnotherScope",
     [] {
       NodeAnswer answer = rootAnswer(0);
       answer.config.scope = "studio";
       answer.config.sessionId = 2;
       answer.config.sequenceNumber = 9;
       answer.addressedEndpoint = 1;
       answer.messageId = 0x0102;
       return buildNodeMessage(answer, citizenKey());
     },
     0,
     "50020102b77369672d6e65740276310673747564696f046e6f64650c3533343934373030303030"
     "310131e1070400d8135349470000010001d2130000d41300000002d41300000009dd1313d0c4dcea"
     "fae4b3c24164be9c6be303a7511c23f7184e583e47eae1c770ce7a7fff0002000c5349470000017f"
     "f000010003"},
    {"LostNoticeTakesTheNextSequenceNumber",
     [] {
       NodeConfig config = testNodeConfig();
       config.sequenceNumber = 7;
       NodeRootData root;
       root.roles = 0x04;
       NodeReceiver node(config, root);
       return node.buildLostNotice(0x0005, citizenKey());
     },
     0,
     "50020005b77369672d6e6574027631056c6f63616c096e6f64655f6c6f73740c35333439343730"
     "3030303031e1070400d8135349470000010000d2130000d41300000001d41300000008dd1313571b"
     "45a5c802202cd70e0a6fdd8f27c4ef85f112a3e4be35d075d05d46f522f3ff0002000c5349470000"
     "017ff000010003060300010106090004000000040602000200010606000100"},
    {"Beacon",
     [] { return buildBeaconPacket(testNodeConfig(), "Bar", 0x04, std::nullopt, 0x0006); }, 0xFF,
     "50020006b77369672d6e6574027631056c6f63616c0b6e6f64655f626561636f6e0c3533343934"
     "37303030303031e10704ffd8135349470000010000d2130000d41300000000d41300000000d013ff"
     "0002000c5349470000017ff00001000006050004004261720609000400000004060200020001"},
    {"BeaconOfARoleWithoutEndpointsCarriesItsPort",
     [] {
       NodeConfig wiped = testNodeConfig(kSecurityModeOffboarded);
       wiped.scope = "studio";  // a beacon is always of scope "local"
       return buildBeaconPacket(wiped, "Bar", 0x08, OtwPortValue{0x1234, 3}, 0x0007);
     },
     0xFF,
     "50020007b77369672d6e6574027631056c6f63616c0b6e6f64655f626561636f6e0c3533343934"
     "37303030303031e10704ffd8135349470000010000d2130000d41300000000d41300000000d013ff"
     "0002000c5349470000017ff00001000006050004004261720609000400000008060200020000060d"
     "0003123403"},
    {"NoTlvsNoPayloadMarker",
     [] {
       NodeConfig config = testNodeConfig();
       config.sequenceNumber = 2;
       return buildNodePacket(config, 0, 0x0009, nodeUri({kTestNodeTuid, 0}, "local"), {},
                              citizenKey());
     },
     0,
     "50020009b77369672d6e6574027631056c6f63616c046e6f64650c353334393437303030303031"
     "0130e1070400d8135349470000010000d2130000d41300000001d41300000002dd131335a10a0e4d"
     "76542ae8f4be59900ef61ec50d69ee8fcd08618e053ba5eb4caa27"},
};

INSTANTIATE_TEST_SUITE_P(Rows, NodeAssemblyTable, ::testing::ValuesIn(kAssemblyRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeAssembly, RefusesWhatANodeCannotSend) {
  const NodeConfig secure = testNodeConfig();
  const NodeConfig wiped = testNodeConfig(kSecurityModeOffboarded);
  const std::vector<uint8_t> payload = tlvBytes(0x0606, {0});
  struct Case {
    const char* name;
    const NodeConfig& config;
    std::string uri;
  };
  const Case cases[] = {
      {"wiped node message", wiped, nodeUri({kTestNodeTuid, 0}, "local")},
      {"wiped lost notice", wiped, nodeLostUri(kTestNodeTuid, "local")},
      {"level", secure, "/sig-net/v1/local/level/1"},
      {"poll", secure, pollUri("local")},
      {"manager", secure, managerUri({kTestNodeTuid, 0}, "local")},
      {"not a Sig-Net path", secure, "/coap/node"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(buildNodePacket(c.config, 0, 1, c.uri, payload, citizenKey())) << c.name;

  NodeConfig unknownMode = secure;
  unknownMode.securityMode = 2;
  EXPECT_FALSE(buildNodePacket(unknownMode, 0, 1, nodeUri({kTestNodeTuid, 0}, "local"), payload,
                               citizenKey()));
  NodeAnswer answer;
  answer.config = wiped;
  EXPECT_FALSE(buildNodeMessage(answer, citizenKey()));
  EXPECT_TRUE(buildBeaconPacket(wiped, "Bar", 0x04, std::nullopt, 1));
  EXPECT_FALSE(buildBeaconPacket(wiped, std::string(65, 'x'), 0x04, std::nullopt, 1));
}

TEST(NodeAssembly, UriPathComesFromTheConfigAndEndpointNotFromTheText) {
  // The text names another node and endpoint in scope "studio": only kind and scope count.
  const std::string text = nodeUri({tuidPlus(kTestNodeTuid, 5), 9}, "studio");
  const std::optional<BuiltPacket> packet =
      buildNodePacket(testNodeConfig(), 2, 1, text, tlvBytes(0x0606, {0}), citizenKey());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->uri, text);
  const std::optional<ParsedPacket> parsed = parsePacket(packet->datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uri, nodeUri({kTestNodeTuid, 2}, "studio"));
  EXPECT_EQ(parsed->security.senderId, (SenderId{0x53, 0x49, 0x47, 0, 0, 1, 0, 2}));
}

TEST(NodeAssembly, EachKindGoesToItsGroupWithTtl32AndNowhereElse) {
  const NodeConfig config = testNodeConfig();
  const BuiltPacket node =
      *buildNodePacket(config, 0, 1, nodeUri({kTestNodeTuid, 0}, "local"), {}, citizenKey());
  const BuiltPacket lost =
      *buildNodePacket(config, 0, 1, nodeLostUri(kTestNodeTuid, "local"), {}, citizenKey());
  const BuiltPacket beacon = *buildBeaconPacket(config, "Bar", 0x04, std::nullopt, 1);
  NodePollHandlingResult reply{PollRequest{}, node};
  NodePollHandlingResult lostReply{PollRequest{}, lost};

  struct Case {
    const char* name;
    std::function<bool(OVUdpSocket&)> send;
    std::optional<IPv4> group;
  };
  const Case cases[] = {
      {"node message", [&](OVUdpSocket& s) { return sendMessage(s, node); },
       IPv4::fromOctets(239, 254, 255, 253)},
      {"poll reply", [&](OVUdpSocket& s) { return sendPollReply(s, reply); },
       IPv4::fromOctets(239, 254, 255, 253)},
      {"lost notice", [&](OVUdpSocket& s) { return sendNodeLost(s, lost); },
       IPv4::fromOctets(239, 254, 255, 254)},
      {"beacon", [&](OVUdpSocket& s) { return sendNodeBeacon(s, beacon); },
       IPv4::fromOctets(239, 254, 255, 255)},
      {"node message as beacon", [&](OVUdpSocket& s) { return sendNodeBeacon(s, node); }, {}},
      {"beacon as node message", [&](OVUdpSocket& s) { return sendMessage(s, beacon); }, {}},
      {"node message as lost", [&](OVUdpSocket& s) { return sendNodeLost(s, node); }, {}},
      {"lost notice as poll reply",
       [&](OVUdpSocket& s) { return sendPollReply(s, lostReply); },
       {}},
  };
  for (const Case& c : cases) {
    fakes::FakeUdpSocket socket;
    EXPECT_EQ(c.send(socket), c.group.has_value()) << c.name;
    if (!c.group) {
      EXPECT_TRUE(socket.sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(socket.sent.size(), 1u) << c.name;
    EXPECT_EQ(socket.sent[0].destination, *c.group) << c.name;
    EXPECT_EQ(socket.sent[0].port, kSignetPort) << c.name;
    EXPECT_EQ(socket.sent[0].ttl, 32) << c.name;
  }
  fakes::FakeUdpSocket refusing;
  refusing.sendResult = false;
  EXPECT_FALSE(sendMessage(refusing, node));
}

}  // namespace
}  // namespace signet
