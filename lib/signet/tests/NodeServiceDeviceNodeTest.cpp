// A simulated device's own node on the node service, over a fake socket on a fake clock:
// beacons while nobody polls, paced reply trains, status reports merged within a second,
// level reception following the endpoint's universe, failsafe levels, the announce and the
// wipe.

#include <gtest/gtest.h>

#include "Dispatcher.h"
#include "LevelReceiver.h"
#include "NodeService.h"
#include "NodeTestSupport.h"
#include "OVX86NetworkLink.h"
#include "SignetTestBytes.h"
#include "SignetTestMessages.h"
#include "SocketLayerFakes.h"

namespace signet {
namespace {

using namespace signet::test;

const IPv4 kNodeGroupAddress = IPv4::fromOctets(239, 254, 255, 253);
const IPv4 kBeaconGroupAddress = IPv4::fromOctets(239, 254, 255, 255);
const IPv4 kSyncGroupAddress = IPv4::fromOctets(239, 254, 255, 250);

struct DeviceNodeFixture {
  int64_t now = kStartMicros;
  uint32_t delayMillis = 700;
  OVX86NetworkLink link;
  fakes::FakeUdpSocket socket;
  Dispatcher dispatcher{socket};
  std::unique_ptr<NodeService> service;
  NodeReceiver* node = nullptr;
  std::vector<std::vector<uint8_t>> levels;
  uint32_t managerSequence = 1;
  int wipes = 0;
  int networkApplied = 0;

  explicit DeviceNodeFixture(uint8_t mode = kSecurityModeSecure,
                             NodeEndpointData endpoint = testEndpointData()) {
    NodeServiceOptions options;
    options.clock = [this] { return now; };
    options.random = [this](uint32_t maximum) {
      EXPECT_EQ(maximum, 1000u);
      return delayMillis;
    };
    options.link = &link;
    options.steadyClock = [this] { return now * 1000; };
    service = std::make_unique<NodeService>(socket, dispatcher, options);
    auto receiver = std::make_unique<NodeReceiver>(testNodeConfig(mode), testRootData(), endpoint);
    receiver->hooks().configuration = [](const NodeConfig&, const NodeRootData&,
                                         const NodeEndpointData&) { return true; };
    receiver->hooks().wipe = [] { return true; };
    receiver->hooks().network = [this](const NodeNetworkBlock&) {
      ++networkApplied;
      return true;
    };
    receiver->hooks().tableProvider = [](uint16_t, bool) {
      return std::vector<RdmUidBytes>(250, RdmUidBytes{0x7F, 0xF0, 0, 0, 0, 1});
    };
    node = receiver.get();
    EXPECT_TRUE(service->addNode(std::move(receiver),
                                 NodeKeys{SecretKey(citizenKey()), SecretKey(managerGlobalKey()),
                                          SecretKey(managerLocalKey())}));
    service->setWipeCallback([this] { ++wipes; });
    EXPECT_TRUE(service->bind(1));
  }

  bool receiveLevels() {
    std::vector<SecretKey> keys;
    if (node->config().securityMode == kSecurityModeSecure) keys.emplace_back(citizenKey());
    return service->configureLevelReception(
        std::move(keys), {"local"},
        [this](uint16_t, ByteView data) { levels.emplace_back(data.begin(), data.end()); });
  }
  void poll(TestPoll p) {
    p.sequence = managerSequence++;
    socket.receive(kManagerAddress, pollDatagram(p), IPv4::fromOctets(239, 254, 255, 252));
  }
  void request(uint16_t endpoint, TlvList tlvs) {
    TestRequest r;
    r.endpoint = endpoint;
    r.tlvs = std::move(tlvs);
    r.sequence = managerSequence++;
    socket.receive(kManagerAddress, requestDatagram(r), IPv4::fromOctets(239, 254, 255, 251));
  }
  // Open-mode levels of universe `universe` from source `source`.
  void levelsFrom(uint8_t source, uint16_t universe, const std::string& hex) {
    MessageSpec spec;
    spec.uri = buildUri("local", "level/" + std::to_string(universe));
    spec.sender = {0x53, 0x49, 0x47, 0x00, 0x01, source, 0x00, 0x01};
    PacketWriter payload;
    payload.writeTlv(0x0101, fromHex(hex));
    spec.payload = payload.take();
    socket.receive(IPv4::fromOctets(10, 72, 0, source), buildDatagram(spec),
                   *universeMulticastAddress(universe));
  }
  void advance(int64_t micros) {
    now += micros;
    service->tick();
  }
  std::vector<fakes::SentPacket> takeSent() { return std::exchange(socket.sent, {}); }
  bool joined(IPv4 group) const { return count(socket.joins, group) > count(socket.leaves, group); }
  static size_t count(const std::vector<std::pair<IPv4, OVNetworkLinkInterface*>>& list,
                      IPv4 group) {
    return std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.first == group; });
  }
};

// Steps the clock by `step` for `total`, and notes when each datagram went out (relative).
std::vector<std::pair<int64_t, IPv4>> runFor(DeviceNodeFixture& f, int64_t total, int64_t step) {
  std::vector<std::pair<int64_t, IPv4>> sent;
  const int64_t start = f.now;
  for (const fakes::SentPacket& packet : f.takeSent()) sent.emplace_back(0, packet.destination);
  for (int64_t t = step; t <= total; t += step) {
    f.advance(step);
    for (const fakes::SentPacket& packet : f.takeSent())
      sent.emplace_back(f.now - start, packet.destination);
  }
  return sent;
}

std::vector<int64_t> timesTo(const std::vector<std::pair<int64_t, IPv4>>& sent, IPv4 group) {
  std::vector<int64_t> times;
  for (const auto& [time, destination] : sent)
    if (destination == group) times.push_back(time);
  return times;
}

TEST(NodeServiceDeviceNode, BindingTakesOneNodeAndARealEndpoint) {
  int64_t now = kStartMicros;
  NodeServiceOptions options;
  options.clock = [&] { return now; };
  fakes::FakeUdpSocket socket;
  Dispatcher dispatcher{socket};
  NodeService service(socket, dispatcher, options);
  EXPECT_FALSE(service.bind(1));  // no node yet
  ASSERT_TRUE(service.addNode(
      std::make_unique<NodeReceiver>(testNodeConfig(), testRootData(), testEndpointData()),
      NodeKeys{}));
  EXPECT_FALSE(service.bind(0));
  EXPECT_FALSE(service.bind(0xFFFF));
  EXPECT_EQ(service.boundNode(), nullptr);
  EXPECT_TRUE(service.bind(1));
  EXPECT_FALSE(service.bind(1));
  ASSERT_NE(service.boundNode(), nullptr);
  EXPECT_EQ(service.boundEndpoint(), 1);
  EXPECT_EQ(dispatcher.subscriptionCount(), 2u);
}

TEST(NodeServiceDeviceNode, BeaconsAfterNineSilentSecondsThenEveryThreeUntilAPoll) {
  DeviceNodeFixture f;
  std::vector<std::pair<int64_t, IPv4>> sent = runFor(f, 16'000'000, 100'000);
  EXPECT_EQ(timesTo(sent, kBeaconGroupAddress),
            (std::vector<int64_t>{9'000'000, 12'000'000, 15'000'000}));
  TestPoll poll;
  poll.low = poll.high = kTestNodeTuid;
  f.poll(poll);
  sent = runFor(f, 12'000'000, 100'000);
  // The endpoint's reply is due a millisecond later, so it goes with the next tick.
  EXPECT_EQ(timesTo(sent, kNodeGroupAddress), (std::vector<int64_t>{0, 100'000}));
  // The poll starts the nine seconds again.
  EXPECT_EQ(timesTo(sent, kBeaconGroupAddress), (std::vector<int64_t>{9'000'000, 12'000'000}));
  // The beacon is the unauthenticated one, with the node's label.
  f.advance(3'000'000);
  const std::vector<fakes::SentPacket> beacon = f.takeSent();
  ASSERT_EQ(beacon.size(), 1u);
  const std::optional<ParsedPacket> packet = parsePacket(beacon[0].data);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(isValidOffboardedBeacon(*packet));
  EXPECT_EQ(*tlvValue(beacon[0].data, 0x0605), textValue("Bar"));
}

TEST(NodeServiceDeviceNode, RequestsForAnotherEndpointAreIgnored) {
  struct Case {
    uint16_t endpoint;
    TlvList tlvs;
    size_t answers;
  };
  const Case cases[] = {
      {1, {{0x0902, kRead}}, 1},
      {0, {{0x0605, kRead}}, 1},
      {0xFFFF, {{0x0605, kRead}, {0x0902, kRead}}, 2},
      {2, {{0x0902, kRead}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    DeviceNodeFixture f;
    f.takeSent();
    f.request(c.endpoint, c.tlvs);
    f.advance(10'000);
    EXPECT_EQ(f.takeSent().size(), c.answers);
  }
}

TEST(NodeServiceDeviceNode, QueryTrainsFollowThePollTrainOneMillisecondApart) {
  DeviceNodeFixture f;
  f.takeSent();
  f.poll(TestPoll{});  // a range: the injected 700 ms
  f.advance(500);
  // Root and endpoint answers, then the 250-entry table in two pages.
  f.request(0xFFFF, {{0x0605, kRead}, {0x0902, kRead}, {0x0304, {}}});
  std::vector<std::pair<int64_t, IPv4>> sent = runFor(f, 710'000, 100);
  EXPECT_EQ(timesTo(sent, kNodeGroupAddress),
            (std::vector<int64_t>{699'500, 700'500, 701'500, 702'500, 703'500, 704'500}));
}

// What waits (poll replies behind their delay, a query train behind them, the announce on its
// timer) takes its sequence number as it leaves, so a report sent meanwhile never makes the
// manager drop it as a replay.
TEST(NodeServiceDeviceNode, SequenceNumbersRiseInSendingOrder) {
  DeviceNodeFixture f;
  f.takeSent();
  f.poll(TestPoll{});  // a range: the injected 700 ms
  f.advance(500);
  f.request(0xFFFF, {{0x0605, kRead}, {0x0902, kRead}});
  NodeReceiver::AnnounceRequest announce;
  announce.scope = "local";
  ASSERT_TRUE(f.service->scheduleAnnounce(announce));
  ASSERT_TRUE(f.service->reportEndpointChange({0x0902}, 1));  // goes out at once
  std::vector<fakes::SentPacket> sent = f.takeSent();
  for (int step = 0; step < 800; ++step) {
    f.advance(1'000);
    for (fakes::SentPacket& packet : f.takeSent()) sent.push_back(std::move(packet));
  }
  ASSERT_EQ(sent.size(), 6u) << "report, announce, two poll replies, two query answers";
  std::optional<uint32_t> previous;
  for (const fakes::SentPacket& packet : sent) {
    const std::optional<ParsedPacket> parsed = parsePacket(packet.data);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->verify(citizenKey())) << parsed->uri;
    EXPECT_EQ(parsed->security.sessionId, f.node->config().sessionId);
    if (previous) {
      EXPECT_GT(parsed->security.sequenceNumber, *previous) << parsed->uri;
    }
    previous = parsed->security.sequenceNumber;
  }
}

const TlvList kMove = {{0x0502, {0}},
                       {0x0503, {10, 72, 0, 33}},
                       {0x0504, {255, 255, 255, 0}},
                       {0x0505, {10, 72, 0, 1}}};

TEST(NodeServiceDeviceNode, ANetworkChangeIsTakenOnlyWhenItsWholeAnswerWentOut) {
  for (const bool sendWorks : {true, false}) {
    SCOPED_TRACE(sendWorks);
    DeviceNodeFixture f;
    f.socket.sendResult = sendWorks;
    f.request(0, kMove);
    f.advance(10'000);
    EXPECT_EQ(f.networkApplied, sendWorks ? 1 : 0);
    EXPECT_EQ(f.node->pendingNetworkChange().has_value(), sendWorks);
  }
}

TEST(NodeServiceDeviceNode, AnUnconfirmedNetworkChangeSettlesBackAfterSixtySeconds) {
  DeviceNodeFixture f;
  f.request(0, kMove);
  f.advance(10'000);
  ASSERT_EQ(f.networkApplied, 1);
  f.takeSent();
  f.advance(59'980'000);
  EXPECT_EQ(f.networkApplied, 1);
  f.advance(10'000);
  EXPECT_EQ(f.networkApplied, 2);
  EXPECT_EQ(f.node->rootData().network.ipv4Address, kNodeAddress.value());
  EXPECT_FALSE(f.node->pendingNetworkChange());
  EXPECT_EQ(timesTo(runFor(f, 0, 1), kNodeGroupAddress).size(), 1u);  // what settled
}

TEST(NodeServiceDeviceNode, AUniverseAManagerWritesIsReceivedOnceTheAnswerWentOut) {
  DeviceNodeFixture f;
  ASSERT_TRUE(f.receiveLevels());
  ASSERT_TRUE(f.joined(IPv4::fromOctets(239, 254, 0, 1)));
  f.request(1, {{0x0901, {0x00, 0x07}}});
  f.advance(10'000);
  EXPECT_EQ(f.node->endpointData().universe, 7);
  EXPECT_TRUE(f.joined(IPv4::fromOctets(239, 254, 0, 7)));
  EXPECT_FALSE(f.joined(IPv4::fromOctets(239, 254, 0, 1)));
}

TEST(NodeServiceDeviceNode, StatusReportsWithinASecondAreMergedIntoOne) {
  DeviceNodeFixture f;
  f.takeSent();
  ASSERT_TRUE(f.service->reportEndpointChange({0x0907}, 1));
  EXPECT_EQ(f.takeSent().size(), 1u);
  f.advance(200'000);
  ASSERT_TRUE(f.service->reportEndpointChange({0x0907, 0x0902}, 1));
  ASSERT_TRUE(f.service->reportEndpointChange({0x0902}, 1));  // no status: at once
  EXPECT_EQ(f.takeSent().size(), 1u);
  const std::vector<std::pair<int64_t, IPv4>> sent = runFor(f, 2'000'000, 100'000);
  // One merged report, one second after the first.
  EXPECT_EQ(timesTo(sent, kNodeGroupAddress), (std::vector<int64_t>{800'000}));
  EXPECT_FALSE(f.service->reportEndpointChange({0x0101}, 1));  // not reportable
}

TEST(NodeServiceDeviceNode, LevelReceptionFollowsTheEndpointsUniverse) {
  struct Case {
    uint16_t universe;
    std::optional<IPv4> group;  // none: reception stops
  };
  const Case cases[] = {
      {1, IPv4::fromOctets(239, 254, 0, 1)},
      {109, IPv4::fromOctets(239, 254, 0, 109)},
      {110, IPv4::fromOctets(239, 254, 0, 1)},
      {63999, IPv4::fromOctets(239, 254, 0, 16)},
      {0, std::nullopt},
      {64000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.universe);
    NodeEndpointData endpoint = testEndpointData();
    endpoint.universe = 5;
    DeviceNodeFixture f(kSecurityModeOpen, endpoint);
    ASSERT_TRUE(f.receiveLevels());
    ASSERT_TRUE(f.joined(IPv4::fromOctets(239, 254, 0, 5)));
    f.node->mutableEndpointData().universe = c.universe;
    EXPECT_TRUE(f.service->refreshLevelReception());
    EXPECT_FALSE(f.joined(IPv4::fromOctets(239, 254, 0, 5)));
    EXPECT_EQ(f.joined(kSyncGroupAddress), c.group.has_value());
    if (c.group) {
      EXPECT_TRUE(f.joined(*c.group));
    }
  }
}

TEST(NodeServiceDeviceNode, AnExplicitGroupWinsAndStoppingClearsTheStatusBits) {
  NodeEndpointData endpoint = testEndpointData();
  endpoint.multicast = IPv4::fromOctets(239, 1, 2, 3).value();
  DeviceNodeFixture f(kSecurityModeOpen, endpoint);
  ASSERT_TRUE(f.receiveLevels());
  EXPECT_TRUE(f.joined(IPv4::fromOctets(239, 1, 2, 3)));
  EXPECT_FALSE(f.joined(IPv4::fromOctets(239, 254, 0, 1)));
  f.node->mutableEndpointData().status = 0x19 | 0x02;  // and a hardware fault
  f.takeSent();
  f.node->mutableEndpointData().universe = 0;
  EXPECT_TRUE(f.service->refreshLevelReception());
  EXPECT_EQ(f.node->endpointData().status, 0x02u);
  const std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*tlvValue(sent[0].data, 0x0907), fromHex("00000002"));
}

TEST(NodeServiceDeviceNode, LevelsSetTheSourceBitsAndFailsafeFollowsTheirLoss) {
  NodeEndpointData endpoint = testEndpointData();
  endpoint.failover = EndpointFailoverValue{2, 0};
  DeviceNodeFixture f(kSecurityModeOpen, endpoint);
  ASSERT_TRUE(f.receiveLevels());
  f.takeSent();
  f.levelsFrom(1, 1, "0A0B");
  ASSERT_EQ(f.levels.size(), 1u);
  EXPECT_EQ(f.levels[0], fromHex("0A0B"));
  EXPECT_EQ(f.node->endpointData().status & 0x19, 0x09u);
  EXPECT_EQ(f.takeSent().size(), 1u);  // the status report
  f.advance(100'000);
  f.levelsFrom(2, 1, "0C");
  EXPECT_EQ(f.node->endpointData().status & 0x19, 0x19u);
  // Levels of another universe reach nobody: the node never subscribed it.
  f.levelsFrom(3, 2, "FF");
  runFor(f, 5'000'000, 100'000);
  const std::vector<uint8_t> failsafe(512, 0xFF);
  EXPECT_EQ(std::count(f.levels.begin(), f.levels.end(), failsafe), 1);
  EXPECT_EQ(f.levels.back(), failsafe);
  EXPECT_EQ(f.node->endpointData().status & 0x19, 0u);
}

TEST(NodeServiceDeviceNode, ASecuredNodeNeedsKeysForLevelsAnOpenOneDoesNot) {
  DeviceNodeFixture secured;
  EXPECT_FALSE(secured.service->configureLevelReception({}, {"local"}, [](uint16_t, ByteView) {}));
  EXPECT_TRUE(secured.receiveLevels());
  DeviceNodeFixture open(kSecurityModeOpen);
  EXPECT_FALSE(open.service->configureLevelReception({}, {"local"}, {}));
  EXPECT_TRUE(open.service->configureLevelReception({}, {"local"}, [](uint16_t, ByteView) {}));
}

TEST(NodeServiceDeviceNode, TheAnnounceWaitsItsRandomDelay) {
  DeviceNodeFixture f;
  f.delayMillis = 250;
  f.takeSent();
  NodeReceiver::AnnounceRequest request;
  request.scope = "local";
  ASSERT_TRUE(f.service->scheduleAnnounce(request));
  f.advance(249'999);
  EXPECT_TRUE(f.takeSent().empty());
  f.advance(1);
  const std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kNodeGroupAddress);
  EXPECT_TRUE(parsePacket(sent[0].data)->verify(citizenKey()));
}

TEST(NodeServiceDeviceNode, AWipeStopsLevelsAndLeavesOnlyOffboardedBeacons) {
  DeviceNodeFixture f;
  ASSERT_TRUE(f.receiveLevels());
  ASSERT_TRUE(f.joined(kSyncGroupAddress));
  f.request(0, {{0x0401, {'W', 'I', 'P', 'E'}}});
  EXPECT_EQ(f.wipes, 1);
  EXPECT_FALSE(f.joined(kSyncGroupAddress));
  EXPECT_FALSE(f.joined(IPv4::fromOctets(239, 254, 0, 1)));
  EXPECT_FALSE(f.service->reportEndpointChange({0x0907}, 1));
  f.takeSent();
  const std::vector<std::pair<int64_t, IPv4>> sent = runFor(f, 11'000'000, 100'000);
  EXPECT_EQ(timesTo(sent, kBeaconGroupAddress),
            (std::vector<int64_t>{100'000, 5'100'000, 10'100'000}));
  EXPECT_EQ(sent.size(), 3u);
}

TEST(NodeServiceDeviceNode, ANodeWithoutKeysBeaconsAtOnceThenEveryFiveSeconds) {
  DeviceNodeFixture f(kSecurityModeOffboarded);
  f.takeSent();
  EXPECT_TRUE(f.service->sendOffboardedBeacon());
  EXPECT_EQ(f.takeSent().size(), 1u);
  f.advance(4'999'999);
  EXPECT_FALSE(f.service->sendOffboardedBeacon());
  EXPECT_TRUE(f.takeSent().empty());
  f.advance(1);
  EXPECT_EQ(f.takeSent().size(), 1u);
}

}  // namespace
}  // namespace signet
