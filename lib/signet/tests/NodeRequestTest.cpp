// Requests of a manager to the node: addressing, every written TLV, the 0x0905 permission,
// IPv4 and IPv6 completeness, refusing hooks, RDM commands and their limits, table pages, the
// wipe window and the security checks.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "NodeReceiver.h"
#include "NodeTestSupport.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using namespace signet::test;

struct RequestFixture {
  int64_t steady = 10'000'000'000;
  int64_t now = kStartMicros;
  std::unique_ptr<NodeReceiver> node;
  bool configurationAnswer = true;
  bool validationAnswer = true;
  bool wipeAnswer = true;
  int configurationCalls = 0;
  int wipeCalls = 0;
  std::vector<NodeNetworkBlock> networkApplied;
  std::vector<std::pair<uint16_t, bool>> validations;
  std::vector<std::pair<std::vector<uint8_t>, uint16_t>> rdmSeen;
  std::function<std::vector<uint8_t>(ByteView)> rdmReply = [](ByteView) { return rdmFrame(2); };
  std::vector<RdmUidBytes> table;
  std::vector<std::pair<uint16_t, bool>> tableAsks;
  uint32_t sequence = 1;

  RequestFixture() { reset(); }

  void reset(NodeConfig config = testNodeConfig(), NodeRootData root = testRootData(),
             NodeEndpointData endpoint = testEndpointData()) {
    node = std::make_unique<NodeReceiver>(config, root, endpoint, [this] { return steady; });
    node->setTimeSource([this] { return now; });
    NodeReceiver::Hooks& h = node->hooks();
    h.configuration = [this](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
      ++configurationCalls;
      return configurationAnswer;
    };
    h.network = [this](const NodeNetworkBlock& n) {
      networkApplied.push_back(n);
      return true;
    };
    h.networkValidation = [this](const NodeNetworkBlock&, uint16_t mask, bool changed) {
      validations.emplace_back(mask, changed);
      return validationAnswer;
    };
    h.rdmHandler = [this](ByteView command, uint16_t endpoint) {
      rdmSeen.emplace_back(std::vector<uint8_t>(command.begin(), command.end()), endpoint);
      return rdmReply(command);
    };
    h.tableProvider = [this](uint16_t endpoint, bool full) {
      tableAsks.emplace_back(endpoint, full);
      return table;
    };
    h.wipe = [this] {
      ++wipeCalls;
      return wipeAnswer;
    };
  }

  NodeQueryHandlingResult send(TestRequest request) {
    if (request.mode == kSecurityModeSecure && request.sequence == 1) request.sequence = sequence++;
    if (request.mode != kSecurityModeSecure) request.session = request.sequence = 0;
    std::optional<Delivered> delivered = deliver(requestDatagram(request));
    EXPECT_TRUE(delivered);
    return node->handleNodeRequest(delivered->context(), managerLocalKey(), citizenKey(),
                                   request.endpoint, kManagerAddress);
  }
  NodeQueryHandlingResult send(uint16_t endpoint, TlvList tlvs) {
    TestRequest request;
    request.endpoint = endpoint;
    request.tlvs = std::move(tlvs);
    return send(request);
  }
  uint32_t eventCount(uint16_t code) const { return node->securityEvents()[code - 1].count; }
};

std::vector<BuiltPacket> repliesOf(const NodeQueryHandlingResult& result) {
  std::vector<BuiltPacket> replies;
  if (result.firstReply) replies.push_back(*result.firstReply);
  replies.insert(replies.end(), result.furtherReplies.begin(), result.furtherReplies.end());
  return replies;
}

uint16_t endpointOf(const BuiltPacket& packet) {
  return parseTopic(parsePacket(packet.datagram)->uri)->address->endpoint;
}

std::vector<uint8_t> text(const std::string& value) { return textValue(value); }

// The node's data, the session and sequence aside (a refused request may still use one up).
struct Snapshot {
  NodeConfig config;
  NodeRootData root;
  NodeEndpointData endpoint;
  explicit Snapshot(const NodeReceiver& node)
      : config(node.config()), root(node.rootData()), endpoint(node.endpointData()) {
    config.sessionId = config.sequenceNumber = 0;
  }
  bool operator==(const Snapshot&) const = default;
};

struct AddressRow {
  const char* name;
  uint16_t endpoint;
  TlvList tlvs;
  std::vector<uint16_t> types;  // empty: refused
  std::vector<uint16_t> replyEndpoints;
  std::function<void(RequestFixture&)> setup = {};
};

class RequestAddressing : public ::testing::TestWithParam<AddressRow> {};

TEST_P(RequestAddressing, ReachesTheAddressedParts) {
  const AddressRow& row = GetParam();
  RequestFixture f;
  if (row.setup) row.setup(f);
  const NodeQueryHandlingResult result = f.send(row.endpoint, row.tlvs);
  EXPECT_EQ(result.valid, !row.types.empty());
  EXPECT_EQ(result.types, row.types);
  std::vector<uint16_t> endpoints;
  for (const BuiltPacket& reply : repliesOf(result)) {
    endpoints.push_back(endpointOf(reply));
    EXPECT_TRUE(parsePacket(reply.datagram)->verify(citizenKey()));
    EXPECT_EQ(parsePacket(reply.datagram)->messageId, 0x5151);
  }
  EXPECT_EQ(endpoints, row.replyEndpoints);
}

const AddressRow kAddressRows[] = {
    {"RootReadAtTheRoot", 0, {{0x0605, kRead}}, {0x0605}, {0}},
    {"EndpointReadAtTheRootIsIgnored", 0, {{0x0901, kRead}}, {}, {}},
    {"EndpointReadAtEveryPart", 0xFFFF, {{0x0901, kRead}}, {0x0901}, {1}},
    {"RootReadAtTheEndpointIsIgnored", 1, {{0x0605, kRead}}, {}, {}},
    {"IdentityAtEveryPart", 0xFFFF, {{0x0002, kRead}}, {0x0002, 0x0002}, {0, 1}},
    {"MixedReadsAtEveryPart",
     0xFFFF,
     {{0x0901, kRead}, {0x0605, kRead}, {0x0605, kRead}},
     {0x0605, 0x0901},
     {0, 1}},
    {"AnotherEndpoint", 2, {{0x0901, kRead}}, {}, {}},
    {"EveryPartOfANodeWithoutEndpoints",
     0xFFFF,
     {{0x0901, kRead}, {0x0605, kRead}},
     {0x0605},
     {0},
     [](RequestFixture& f) {
       NodeConfig config = testNodeConfig();
       config.endpointCount = 0;
       f.reset(config);
     }},
    {"UnreadableTypeIsIgnored", 0, {{0x060A, kRead}}, {}, {}},
    {"VendorTypeIsIgnored", 0, {{0x9000, kRead}, {0x9001, {1}}}, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, RequestAddressing, ::testing::ValuesIn(kAddressRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteRow {
  const char* name;
  uint16_t endpoint;
  TlvList tlvs;
  bool valid;
  // Checks on the node and the result after a valid request.
  std::function<void(const NodeReceiver&, const NodeQueryHandlingResult&)> check = {};
  std::function<void(RequestFixture&)> setup = {};
  bool acknowledged = true;  // false: only ignored writes beside the reads
};

class RequestWrites : public ::testing::TestWithParam<WriteRow> {};

TEST_P(RequestWrites, StoreOrRefuseAsAWhole) {
  const WriteRow& row = GetParam();
  RequestFixture f;
  if (row.setup) row.setup(f);
  const Snapshot before(*f.node);
  const NodeQueryHandlingResult result = f.send(row.endpoint, row.tlvs);
  ASSERT_EQ(result.valid, row.valid);
  if (!row.valid) {
    EXPECT_TRUE(Snapshot(*f.node) == before);
    EXPECT_FALSE(result.firstReply);
    EXPECT_FALSE(result.changesNetwork());
    return;
  }
  ASSERT_TRUE(result.firstReply);
  if (row.check) row.check(*f.node, result);
  // Every answer that holds a write acknowledges the revision after the request.
  for (const BuiltPacket& reply : repliesOf(result)) {
    const std::vector<uint16_t> tids = tidsOf(reply.datagram);
    ASSERT_FALSE(tids.empty());
    if (!row.acknowledged) {
      EXPECT_EQ(std::count(tids.begin(), tids.end(), 0x0003), 0);
      continue;
    }
    ASSERT_EQ(tids.back(), 0x0003);
    const uint16_t revision = result.newConfig ? result.newConfig->configurationRevision
                                               : f.node->config().configurationRevision;
    EXPECT_EQ(*tlvValue(reply.datagram, 0x0003), cat({{0}, u16be(revision)}));
  }
}

using Check = std::function<void(const NodeReceiver&, const NodeQueryHandlingResult&)>;

Check revision(uint16_t expected) {
  return [expected](const NodeReceiver& node, const NodeQueryHandlingResult&) {
    EXPECT_EQ(node.config().configurationRevision, expected);
  };
}

// A network write leaves the node as it is and hands the new data to the node service.
Check networkChange(std::function<void(const NodeNetworkBlock&)> expect) {
  return [expect](const NodeReceiver& node, const NodeQueryHandlingResult& result) {
    ASSERT_TRUE(result.changesNetwork());
    EXPECT_EQ(result.newConfig->configurationRevision, 4);
    EXPECT_EQ(node.config().configurationRevision, 3);
    EXPECT_EQ(node.rootData().network, testRootData().network);
    expect(result.newRootData->network);
  };
}

const std::vector<uint8_t> kMac = {2, 0, 0, 0, 0, 0x77};
const std::vector<uint8_t> kAddress = {10, 72, 0, 33};
const std::vector<uint8_t> kMask = {255, 255, 0, 0};
const std::vector<uint8_t> kGateway = {10, 72, 0, 1};
const std::vector<uint8_t> kIpv6(16, 0xFE);

const WriteRow kWriteRows[] = {
    {"RdmConfig",
     1,
     {{0x0305, {2}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().rdmConfig, 2);
       EXPECT_EQ(n.config().configurationRevision, 4);
     }},
    {"RdmConfigWithoutRdmHandlerIsIgnored",
     1,
     {{0x0305, {2}}},
     false,
     {},
     [](RequestFixture& f) { f.node->hooks().rdmHandler = nullptr; }},
    {"RdmConfigAtTheRoot", 0, {{0x0305, {2}}}, false},
    {"MacAddress", 0, {{0x0501, kMac}}, true, networkChange([](const NodeNetworkBlock& n) {
       EXPECT_EQ(n.macAddress[5], 0x77);
     })},
    {"MacAddressTheNodeDoesNotLetChange",
     0,
     {{0x0501, kMac}},
     true,
     revision(3),
     [](RequestFixture& f) { f.node->mutableRootData().network.writableMask = 0; }},
    {"Ipv4ModeDhcpAlone", 0, {{0x0502, {1}}}, true, networkChange([](const NodeNetworkBlock& n) {
       EXPECT_EQ(n.ipv4Mode, 1);
     })},
    {"Ipv4AddressAlone", 0, {{0x0503, kAddress}}, false},
    {"Ipv4AddressWithStaticModeOnly", 0, {{0x0502, {0}}, {0x0503, kAddress}}, false},
    {"Ipv4StaticComplete",
     0,
     {{0x0502, {0}}, {0x0503, kAddress}, {0x0504, kMask}, {0x0505, kGateway}},
     true,
     networkChange([](const NodeNetworkBlock& n) {
       EXPECT_EQ(n.ipv4Address, IPv4::fromOctets(10, 72, 0, 33).value());
       EXPECT_EQ(n.ipv4Netmask, 0xFFFF0000u);
     })},
    {"Ipv6ModeAlone", 0, {{0x0581, {1}}}, true, networkChange([](const NodeNetworkBlock& n) {
       EXPECT_EQ(n.ipv6Mode, 1);
     })},
    {"Ipv6AddressAlone", 0, {{0x0582, kIpv6}}, false},
    {"Ipv6StaticComplete",
     0,
     {{0x0581, {0}}, {0x0582, kIpv6}, {0x0583, {64}}, {0x0584, kIpv6}},
     true,
     networkChange([](const NodeNetworkBlock& n) { EXPECT_EQ(n.ipv6PrefixLength, 64); })},
    {"Ipv6StaticWithoutPrefix", 0, {{0x0581, {0}}, {0x0582, kIpv6}, {0x0584, kIpv6}}, false},
    {"ActiveIpv4OfANodeWithNetwork",
     0,
     {{0x0506, std::vector<uint8_t>(12)}, {0x0605, kRead}},
     false},
    {"ActiveIpv6OfANodeWithoutNetwork",
     0,
     {{0x0585, std::vector<uint8_t>(33)}, {0x0605, kRead}},
     true,
     {},
     [](RequestFixture& f) { f.node->mutableRootData().network.present = false; },
     false},
    {"NetworkOfANodeWithoutNetworkIsIgnored",
     0,
     {{0x0502, {1}}, {0x0605, kRead}},
     true,
     [](const NodeReceiver&, const NodeQueryHandlingResult& r) {
       EXPECT_FALSE(r.changesNetwork());
       EXPECT_EQ(r.types, std::vector<uint16_t>{0x0605});
     },
     [](RequestFixture& f) { f.node->mutableRootData().network.present = false; },
     false},
    {"NetworkAtTheEndpoint", 1, {{0x0502, {1}}}, false},
    {"DeviceLabel",
     0,
     {{0x0605, text("New")}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.rootData().deviceLabel, "New");
       EXPECT_EQ(n.config().configurationRevision, 4);
     }},
    {"DeviceLabelAtTheEndpoint", 1, {{0x0605, text("New")}}, false},
    {"DeviceLabelThatIsNoText", 0, {{0x0605, {0, 0xFF}}}, false},
    {"MulticastModeOffClearsTheEndpointGroup",
     0,
     {{0x0606, {0}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.rootData().rootMulticastMode, 0);
       EXPECT_EQ(n.endpointData().multicast, 0u);
     },
     [](RequestFixture& f) {
       f.node->mutableRootData().rootMulticastMode = 1;
       f.node->mutableEndpointData().multicast = IPv4::fromOctets(239, 1, 2, 3).value();
     }},
    {"MulticastModeOn", 0, {{0x0606, {1}}}, false},
    {"RootIdentifyIsATrigger",
     0,
     {{0x0607, {1}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult& r) {
       EXPECT_EQ(r.rootIdentifyTrigger, 1);
       EXPECT_EQ(n.rootData().rootIdentify, 1);
       EXPECT_EQ(n.config().configurationRevision, 3);
     },
     [](RequestFixture& f) { f.configurationAnswer = false; }},
    {"Reserved060AIsIgnored", 0, {{0x060A, {1}}, {0x0605, kRead}}, true, {}, {}, false},
    {"Reserved060AAtTheEndpoint", 1, {{0x060A, {1}}}, false},
    {"EndpointUniverse",
     1,
     {{0x0901, u16be(16)}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().universe, 16);
     }},
    {"EndpointUniverseOutOfRange", 1, {{0x0901, u16be(64000)}}, false},
    {"EndpointUniverseAtTheRoot", 0, {{0x0901, u16be(16)}}, false},
    {"EndpointLabel",
     1,
     {{0x0902, text("Left")}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().label, "Left");
     }},
    {"EndpointMulticast",
     1,
     {{0x0903, {239, 9, 9, 9}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().multicast, IPv4::fromOctets(239, 9, 9, 9).value());
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().multicast = 0; }},
    {"EndpointMulticastTheNodeLacksIsIgnored", 1, {{0x0903, {239, 9, 9, 9}}}, false},
    {"InputPriorities",
     1,
     {{0x0906, {50, 60}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().inputPriorities, (std::vector<uint8_t>{50, 60}));
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().inputPriorities.emplace(); }},
    {"FailoverToAScene",
     1,
     {{0x0908, {3, 0, 5}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().failover, (EndpointFailoverValue{3, 5}));
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().failover.emplace(); }},
    {"FailoverOtherThanASceneDropsTheScene",
     1,
     {{0x0908, {1, 0, 5}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().failover, (EndpointFailoverValue{1, 0}));
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().failover.emplace(); }},
    {"FailoverToASceneTheNodeCannotPlay",
     1,
     {{0x0908, {3, 0, 5}}},
     false,
     {},
     [](RequestFixture& f) {
       f.node->mutableEndpointData().failover.emplace();
       f.node->mutableEndpointData().sceneFailoverSupported = false;
     }},
    {"DmxTiming",
     1,
     {{0x0909, {1, 2}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().dmxTiming, (DmxTimingValue{1, 2}));
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().dmxTiming.emplace(); }},
    {"MaximumRefreshIsReadOnly",
     1,
     {{0x090A, {50}}},
     false,
     {},
     [](RequestFixture& f) { f.node->mutableEndpointData().maximumRefresh = 44; }},
    {"MaximumRefreshTheNodeLacksIsIgnored",
     1,
     {{0x090A, {50}}, {0x0901, kRead}},
     true,
     {},
     {},
     false},
    {"EndpointProtocol",
     1,
     {{0x090B, {2}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult&) {
       EXPECT_EQ(n.endpointData().protocol, 2);
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().protocol = 0; }},
    {"EndpointIdentifyIsATrigger",
     1,
     {{0x090C, {1}}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult& r) {
       EXPECT_EQ(r.endpointIdentifyTrigger, 1);
       EXPECT_EQ(n.config().configurationRevision, 3);
     },
     [](RequestFixture& f) { f.node->mutableEndpointData().identify = 0; }},
    {"EndpointIdentifyTheNodeLacksIsIgnored", 1, {{0x090C, {1}}}, false},
    {"TypeThatIsNotWritable", 1, {{0x0904, {0, 0, 0, 1}}}, false},
    {"IdentityWithAValue", 0, {{0x0002, identityValue(kTestNodeTuid)}}, false},
    {"SameValueRaisesNoRevision", 0, {{0x0605, text("Bar")}}, true, revision(3)},
    {"WritesAtEveryPart",
     0xFFFF,
     {{0x0605, text("New")}, {0x0901, u16be(9)}},
     true,
     [](const NodeReceiver& n, const NodeQueryHandlingResult& r) {
       EXPECT_EQ(r.types, (std::vector<uint16_t>{0x0605, 0x0901}));
       EXPECT_EQ(r.furtherReplies.size(), 1u);
       // One change, one revision step.
       EXPECT_EQ(n.config().configurationRevision, 4);
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, RequestWrites, ::testing::ValuesIn(kWriteRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestWrites, DirectionNeedsThePermissionBitsOfTheCapabilities) {
  struct Case {
    uint8_t value;
    uint32_t capabilities;
    bool stored;
  };
  const Case cases[] = {{0, 0, true},  {1, 0, false},   {1, 1, true},    {2, 1, false},
                        {2, 2, true},  {3, 1, false},   {3, 2, false},   {3, 3, true},
                        {4, 0, false}, {4, 4, true},    {4, 8, true},    {5, 4, false},
                        {5, 5, true},  {7, 0x0B, true}, {6, 0x03, false}};
  for (const Case& c : cases) {
    RequestFixture f;
    NodeEndpointData endpoint = testEndpointData();
    endpoint.capabilities = c.capabilities;
    endpoint.direction = 0;
    endpoint.levelFoldback = std::vector<uint8_t>{9, 9};
    f.reset(testNodeConfig(), testRootData(), endpoint);
    const NodeQueryHandlingResult result = f.send(1, {{0x0905, {c.value}}, {0x0901, kRead}});
    ASSERT_TRUE(result.valid);
    const int value = c.value, caps = int(c.capabilities);
    EXPECT_EQ(f.node->endpointData().direction, c.stored ? c.value : 0) << value << " " << caps;
    // A direction without its two low bits also empties the level foldback.
    const bool emptied = c.stored && (c.value & 3) == 0;
    EXPECT_EQ(f.node->endpointData().levelFoldback->empty(), emptied) << value << " " << caps;
  }
}

TEST(RequestRefusals, ARefusingHookLeavesEveryValueUnchanged) {
  struct Case {
    const char* name;
    std::function<void(RequestFixture&)> setup;
    TlvList tlvs;
  };
  const Case cases[] = {
      {"configuration hook",
       [](RequestFixture& f) { f.configurationAnswer = false; },
       {{0x0605, text("New")}, {0x0606, {0}}}},
      {"no configuration hook",
       [](RequestFixture& f) { f.node->hooks().configuration = nullptr; },
       {{0x0605, text("New")}}},
      {"network validation",
       [](RequestFixture& f) { f.validationAnswer = false; },
       {{0x0502, {1}}, {0x0605, text("New")}}},
      {"no network hook",
       [](RequestFixture& f) { f.node->hooks().network = nullptr; },
       {{0x0502, {1}}}},
      {"RDM reply that is no frame",
       [](RequestFixture& f) { f.rdmReply = [](ByteView) { return std::vector<uint8_t>{1}; }; },
       {{0x0301, rdmCommand()}}},
  };
  for (const Case& c : cases) {
    RequestFixture f;
    c.setup(f);
    const Snapshot before(*f.node);
    const uint16_t endpoint = c.tlvs.front().first == 0x0301 ? 1 : 0;
    const NodeQueryHandlingResult result = f.send(endpoint, c.tlvs);
    EXPECT_FALSE(result.valid) << c.name;
    EXPECT_FALSE(result.firstReply) << c.name;
    EXPECT_TRUE(Snapshot(*f.node) == before) << c.name;
  }
  // The validation hook sees only the IPv6 bits once IPv6 was written.
  RequestFixture f;
  f.send(0, {{0x0502, {1}}, {0x0581, {1}}, {0x0501, kMac}});
  f.send(0, {{0x0502, {0}}, {0x0503, kAddress}, {0x0504, kMask}, {0x0505, kGateway}});
  EXPECT_EQ(f.validations,
            (std::vector<std::pair<uint16_t, bool>>{{0x0040, true}, {0x001E, true}}));
}

TEST(RequestRefusals, NoNetworkWriteWhileAChangeIsPending) {
  RequestFixture f;
  const NodeQueryHandlingResult change =
      f.send(0, {{0x0502, {0}}, {0x0503, kAddress}, {0x0504, kMask}, {0x0505, kGateway}});
  ASSERT_TRUE(change.valid);
  for (int i = 0; i < 5; ++i) f.node->nextSequenceNumber();
  const uint32_t sequence = f.node->config().sequenceNumber;
  ASSERT_TRUE(f.node->acceptNetworkChange(change));
  EXPECT_EQ(f.node->config().configurationRevision, 4);
  EXPECT_EQ(f.node->config().sequenceNumber, sequence);
  EXPECT_EQ(f.node->rootData().network.ipv4Address, IPv4::fromOctets(10, 72, 0, 33).value());
  EXPECT_EQ(f.node->pendingNetworkChange()->confirmAddress,
            IPv4::fromOctets(10, 72, 0, 33).value());
  EXPECT_FALSE(f.send(0, {{0x0502, {1}}}).valid);
  EXPECT_TRUE(f.send(0, {{0x0605, text("New")}}).valid);
}

TEST(RequestRdm, CommandsAreGatedByTheDirectionAndTheLimit) {
  struct Case {
    const char* name;
    std::function<void(RequestFixture&)> setup;
    uint16_t endpoint;
    TlvList tlvs;
    size_t replies;  // 0: refused
  };
  const std::vector<uint8_t> command = rdmCommand();
  std::vector<uint8_t> broken = command;
  broken.back() ^= 1;
  const Case cases[] = {
      {"one command", {}, 1, {{0x0301, command}}, 1},
      {"as many as the limit", {}, 1, {{0x0301, command}, {0x0301, command}}, 2},
      {"over the limit", {}, 1, {{0x0301, command}, {0x0301, command}, {0x0301, command}}, 0},
      {"direction without RDM",
       [](RequestFixture& f) { f.node->mutableEndpointData().direction = 0x01; },
       1,
       {{0x0301, command}},
       0},
      {"message that turns RDM off", {}, 1, {{0x0905, {0x01}}, {0x0301, command}}, 0},
      {"command that is no frame", {}, 1, {{0x0301, broken}}, 0},
      {"no RDM handler",
       [](RequestFixture& f) { f.node->hooks().rdmHandler = nullptr; },
       1,
       {{0x0301, command}},
       0},
      {"at the root", {}, 0, {{0x0301, command}}, 0},
      {"at every part", {}, 0xFFFF, {{0x0301, command}}, 1},
  };
  for (const Case& c : cases) {
    RequestFixture f;
    if (c.setup) c.setup(f);
    const NodeQueryHandlingResult result = f.send(c.endpoint, c.tlvs);
    ASSERT_EQ(result.valid, c.replies > 0) << c.name;
    if (!result.valid) {
      EXPECT_TRUE(f.rdmSeen.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(f.rdmSeen.size(), c.replies) << c.name;
    EXPECT_EQ(f.rdmSeen[0], std::make_pair(command, uint16_t(1))) << c.name;
    ASSERT_TRUE(result.firstReply);
    EXPECT_EQ(endpointOf(*result.firstReply), 1) << c.name;
    std::vector<uint16_t> expected = {0x0306};
    expected.insert(expected.end(), c.replies, 0x0302);
    EXPECT_EQ(tidsOf(result.firstReply->datagram), expected) << c.name;
  }
}

TEST(RequestTable, GoesOutInPagesOf200) {
  struct Case {
    size_t uids;
    std::vector<size_t> pages;  // UIDs per page; empty: refused
  };
  const Case cases[] = {
      {0, {0}},   {1, {1}}, {200, {200}}, {201, {200, 1}}, {51000, std::vector<size_t>(255, 200)},
      {51001, {}}};
  for (const Case& c : cases) {
    RequestFixture f;
    for (size_t i = 0; i < c.uids; ++i)
      f.table.push_back({0x7F, 0xF0, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 1});
    const NodeQueryHandlingResult result = f.send(1, {{0x0304, kRead}});
    ASSERT_EQ(result.valid, !c.pages.empty()) << c.uids;
    EXPECT_EQ(f.tableAsks, (std::vector<std::pair<uint16_t, bool>>{{1, false}})) << c.uids;
    const std::vector<BuiltPacket> replies = repliesOf(result);
    ASSERT_EQ(replies.size(), c.pages.size()) << c.uids;
    std::vector<RdmUidBytes> collected;
    std::set<uint32_t> sequences;
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_LE(replies[i].datagram.size(), kMaxDatagramSize);
      const std::optional<ParsedPacket> parsed = parsePacket(replies[i].datagram);
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(parsed->verify(citizenKey()));
      sequences.insert(parsed->security.sequenceNumber);
      ASSERT_EQ(tidsOf(replies[i].datagram), std::vector<uint16_t>{0x0304});
      const std::optional<RdmTodPage> page = readRdmTod(parsed->tlvs[0].value);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->page, i + 1);
      EXPECT_EQ(page->pageCount, c.pages.size());
      EXPECT_EQ(page->uids.size(), c.pages[i]);
      collected.insert(collected.end(), page->uids.begin(), page->uids.end());
    }
    EXPECT_EQ(sequences.size(), replies.size()) << c.uids;
    if (result.valid) {
      EXPECT_EQ(collected, f.table) << c.uids;
    }
  }
}

// Every answer names its request by the request's message id and, for a manager that matches
// by token (RFC 7252 5.3.2), by the token it echoes; sealed again on the way out, it keeps it.
TEST(RequestAnswers, EchoTheRequestsToken) {
  for (const std::vector<uint8_t>& token :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0xA1}, std::vector<uint8_t>(8, 0x5C)}) {
    SCOPED_TRACE(token.size());
    RequestFixture f;
    f.table.assign(201, RdmUidBytes{0x7F, 0xF0, 0, 0, 0, 1});
    TestRequest request;
    request.endpoint = 0xFFFF;
    request.tlvs = {{0x0605, kRead}, {0x0902, kRead}, {0x0304, kRead}};
    request.token = token;
    const std::vector<BuiltPacket> replies = repliesOf(f.send(request));
    ASSERT_EQ(replies.size(), 4u) << "root, endpoint and two table pages";
    for (const BuiltPacket& reply : replies) {
      for (const BuiltPacket& packet : {reply, *f.node->restampForSending(reply, citizenKey())}) {
        const std::optional<ParsedPacket> parsed = parsePacket(packet.datagram);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->messageId, request.messageId);
        EXPECT_EQ(std::vector<uint8_t>(parsed->token.begin(),
                                       parsed->token.begin() + parsed->tokenLength),
                  token);
        EXPECT_TRUE(parsed->verify(citizenKey()));
      }
    }
  }
}

TEST(RequestTable, RequestsAndTheirRefusals) {
  struct Case {
    const char* name;
    uint16_t endpoint;
    TlvList tlvs;
    std::optional<bool> full;  // none: refused
  };
  const Case cases[] = {
      {"full table", 1, {{0x0303, {1}}}, true},
      {"changes only", 1, {{0x0303, {0}}}, false},
      {"flag out of range", 1, {{0x0303, {2}}}, std::nullopt},
      {"two requests", 1, {{0x0304, kRead}, {0x0303, {1}}}, std::nullopt},
      {"two flags, the first valid", 1, {{0x0303, {1}}, {0x0303, {1}}}, std::nullopt},
      {"with a write", 1, {{0x0303, {1}}, {0x0901, u16be(3)}}, std::nullopt},
      {"at the root", 0, {{0x0303, {1}}}, std::nullopt},
      {"page read at the root", 0, {{0x0304, kRead}}, std::nullopt},
  };
  for (const Case& c : cases) {
    RequestFixture f;
    const NodeQueryHandlingResult result = f.send(c.endpoint, c.tlvs);
    EXPECT_EQ(result.valid, c.full.has_value()) << c.name;
    if (!c.full) continue;
    EXPECT_EQ(result.tableRequest, c.full) << c.name;
    EXPECT_EQ(f.tableAsks, (std::vector<std::pair<uint16_t, bool>>{{1, *c.full}})) << c.name;
  }
  RequestFixture withoutProvider;
  withoutProvider.node->hooks().tableProvider = nullptr;
  EXPECT_FALSE(withoutProvider.send(1, {{0x0304, kRead}}).valid);
  RequestFixture rdmOff;
  rdmOff.node->mutableEndpointData().direction = 0x01;
  EXPECT_FALSE(rdmOff.send(1, {{0x0304, kRead}}).valid);
}

const TlvList kWipe = {{0x0401, {'W', 'I', 'P', 'E'}}};

TEST(RequestWipe, IsHonouredWithinItsWindowCountedFromTheReceiverStart) {
  // The clock reads microseconds since 1970, far past 300 s: the node's time is what counts.
  RequestFixture f;
  f.now += 299'000'000;
  const NodeQueryHandlingResult result = f.send(0, kWipe);
  ASSERT_TRUE(result.valid);
  EXPECT_TRUE(result.wiped);
  EXPECT_FALSE(result.firstReply);
  EXPECT_EQ(f.wipeCalls, 1);
  const NodeConfig config = f.node->config();
  EXPECT_EQ(config.securityMode, kSecurityModeOffboarded);
  EXPECT_EQ(config.sessionId, 0u);
  EXPECT_EQ(config.sequenceNumber, 0u);
  EXPECT_EQ(config.configurationRevision, 0);
  EXPECT_TRUE(f.node->isWiped());
  EXPECT_TRUE(f.node->replayWindow().senders().empty());
  // A wiped node hears nothing authenticated.
  EXPECT_FALSE(f.send(0, {{0x0605, kRead}}).valid);

  // Without a time source the steady clock counts, also from the start of the receiver.
  RequestFixture steady;
  steady.steady = 5'000'000'000'000;  // long after the machine booted
  steady.node = std::make_unique<NodeReceiver>(testNodeConfig(), testRootData(), testEndpointData(),
                                               [&] { return steady.steady; });
  steady.node->hooks().wipe = [] { return true; };
  steady.steady += 10'000'000'000;
  EXPECT_TRUE(steady.send(0, kWipe).wiped);
}

TEST(RequestWipe, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(RequestFixture&)> setup;
    uint16_t endpoint;
    TlvList tlvs;
    uint16_t event = 0;
  };
  const Case cases[] = {
      {"later than 300 s", [](RequestFixture& f) { f.now += 300'000'001; }, 0, kWipe, 8},
      {"at the endpoint", {}, 1, kWipe},
      {"with another type", {}, 0, {kWipe[0], {0x0605, kRead}}},
      {"another value", {}, 0, {{0x0401, {'W', 'I', 'P', 'F'}}}},
      {"no wipe hook", [](RequestFixture& f) { f.node->hooks().wipe = nullptr; }, 0, kWipe},
      {"refusing wipe hook", [](RequestFixture& f) { f.wipeAnswer = false; }, 0, kWipe},
      {"open mode", [](RequestFixture& f) { f.reset(testNodeConfig(kSecurityModeOpen)); }, 0,
       kWipe},
  };
  for (const Case& c : cases) {
    RequestFixture f;
    if (c.setup) c.setup(f);
    TestRequest request;
    request.endpoint = c.endpoint;
    request.tlvs = c.tlvs;
    if (f.node->config().securityMode == kSecurityModeOpen) request.mode = kSecurityModeOpen;
    const Snapshot before(*f.node);
    const NodeQueryHandlingResult result = f.send(request);
    EXPECT_FALSE(result.valid) << c.name;
    EXPECT_FALSE(f.node->isWiped()) << c.name;
    EXPECT_TRUE(Snapshot(*f.node) == before) << c.name;
    for (uint16_t code = 1; code <= 8; ++code)
      EXPECT_EQ(f.eventCount(code), code == c.event ? 1u : 0u) << c.name << " event " << code;
  }
  // A replayed wipe is a replay event.
  RequestFixture f;
  f.wipeAnswer = false;
  TestRequest request;
  request.tlvs = kWipe;
  request.session = 3;
  request.sequence = 9;
  f.send(request);
  f.wipeAnswer = true;
  EXPECT_FALSE(f.send(request).valid);
  EXPECT_EQ(f.eventCount(7), 1u);
}

TEST(RequestSecurity, ChecksBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    std::function<void(TestRequest&)> change;
    uint16_t event = 0;
  };
  const Case cases[] = {
      {"wrong key", [](TestRequest& r) { r.key = managerGlobalKey(); }, 1},
      {"open request to a secure node", [](TestRequest& r) { r.mode = kSecurityModeOpen; }},
      {"sent from an endpoint", [](TestRequest& r) { r.senderEndpoint = 1; }},
      {"another node", [](TestRequest& r) { r.target = tuidPlus(kTestNodeTuid, 1); }},
      {"another scope", [](TestRequest& r) { r.scope = "studio"; }},
      {"vendor field with standard types", [](TestRequest& r) { r.manufacturerCode = 0x7FF0; }},
  };
  for (const Case& c : cases) {
    RequestFixture f;
    TestRequest request;
    request.tlvs = {{0x0605, text("New")}};
    c.change(request);
    EXPECT_FALSE(f.send(request).valid) << c.name;
    EXPECT_EQ(f.node->rootData().deviceLabel, "Bar") << c.name;
    EXPECT_EQ(f.eventCount(1), c.event == 1 ? 1u : 0u) << c.name;
  }
}

TEST(RequestSecurity, AForgedRequestWithAHighSessionChangesNoReplayState) {
  RequestFixture f;
  TestRequest forged;
  forged.tlvs = {{0x0605, kRead}};
  forged.session = 0xFFFFFF00;
  forged.key = testKey(99);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.send(forged).valid);
  EXPECT_EQ(f.eventCount(1), 3u);
  EXPECT_TRUE(f.node->replayWindow().senders().empty());
  TestRequest genuine;
  genuine.tlvs = {{0x0605, kRead}};
  EXPECT_TRUE(f.send(genuine).valid);
  // The same message again is a replay.
  genuine.sequence = 1;
  genuine.session = 1;
  f.sequence = 1;
  EXPECT_FALSE(f.send(genuine).valid);
  EXPECT_EQ(f.eventCount(7), 1u);
}

}  // namespace
}  // namespace signet
