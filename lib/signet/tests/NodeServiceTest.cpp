// The node service over a fake socket on a fake clock: the groups it joins, how poll replies
// are paced, which node answers a request, the revert of an unconfirmed network change,
// beacons of a wiped node, lost notices and security-event reports.

#include <gtest/gtest.h>

#include "Dispatcher.h"
#include "NodeService.h"
#include "NodeTestSupport.h"
#include "OVX86NetworkLink.h"
#include "SignetTestBytes.h"
#include "SocketLayerFakes.h"

namespace signet {
namespace {

using namespace signet::test;

const IPv4 kPollGroupAddress = IPv4::fromOctets(239, 254, 255, 252);
const IPv4 kServiceGroupAddress = IPv4::fromOctets(239, 254, 255, 253);
const Tuid kSecondTuid = tuidPlus(kTestNodeTuid, 0x100);

NodeKeys testKeys() {
  return NodeKeys{SecretKey(citizenKey()), SecretKey(managerGlobalKey()),
                  SecretKey(managerLocalKey())};
}

struct ServiceFixture {
  int64_t now = kStartMicros;
  uint32_t delayMillis = 400;
  OVX86NetworkLink link;
  fakes::FakeUdpSocket socket;
  Dispatcher dispatcher{socket};
  std::unique_ptr<NodeService> service;
  std::vector<NodeNetworkBlock> networkApplied;
  std::vector<std::pair<Tuid, NodeQueryHandlingResult>> handled;
  uint32_t managerSequence = 1;

  ServiceFixture() {
    NodeServiceOptions options;
    options.clock = [this] { return now; };
    options.random = [this](uint32_t maximum) {
      EXPECT_EQ(maximum, 1000u);
      return delayMillis;
    };
    options.link = &link;
    service = std::make_unique<NodeService>(socket, dispatcher, options);
    service->setRequestCallback([this](const Tuid& tuid, const NodeQueryHandlingResult& r) {
      handled.emplace_back(tuid, r);
    });
    EXPECT_TRUE(service->addNode(makeNode(kTestNodeTuid), testKeys()));
    service->start();
  }

  std::unique_ptr<NodeReceiver> makeNode(const Tuid& tuid) {
    NodeConfig config = testNodeConfig();
    config.tuid = tuid;
    auto node = std::make_unique<NodeReceiver>(config, testRootData(), testEndpointData());
    NodeReceiver::Hooks& hooks = node->hooks();
    hooks.network = [this](const NodeNetworkBlock& n) {
      networkApplied.push_back(n);
      return true;
    };
    hooks.configuration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
      return true;
    };
    hooks.wipe = [] { return true; };
    return node;
  }

  void poll(TestPoll p, IPv4 destination = kPollGroupAddress) {
    p.sequence = managerSequence++;
    socket.receive(kManagerAddress, pollDatagram(p), destination);
  }
  void request(uint16_t endpoint, TlvList tlvs, const Tuid& target = kTestNodeTuid) {
    TestRequest r;
    r.endpoint = endpoint;
    r.tlvs = std::move(tlvs);
    r.target = target;
    r.sequence = managerSequence++;
    socket.receive(kManagerAddress, requestDatagram(r), IPv4::fromOctets(239, 254, 255, 251));
  }
  void advance(int64_t micros) {
    now += micros;
    service->tick();
  }
  std::vector<fakes::SentPacket> takeSent() { return std::exchange(socket.sent, {}); }
};

Tuid senderOf(const fakes::SentPacket& sent) {
  const SenderId id = parsePacket(sent.data)->security.senderId;
  Tuid tuid{};
  std::copy_n(id.begin(), 6, tuid.begin());
  return tuid;
}

TEST(NodeService, JoinsThePollAndManagerGroupsOnItsLink) {
  ServiceFixture f;
  ASSERT_EQ(f.socket.joins.size(), 2u);
  EXPECT_EQ(f.socket.joins[0], std::make_pair(kPollGroupAddress, (OVNetworkLinkInterface*)&f.link));
  EXPECT_EQ(f.socket.joins[1],
            std::make_pair(IPv4::fromOctets(239, 254, 255, 251), (OVNetworkLinkInterface*)&f.link));
  EXPECT_EQ(f.dispatcher.subscriptionCount(), 2u);
  EXPECT_FALSE(f.service->addNode(f.makeNode(kTestNodeTuid), testKeys()));
  f.service->stop();
  EXPECT_EQ(f.socket.leaves.size(), 2u);
  EXPECT_EQ(f.dispatcher.subscriptionCount(), 0u);
}

TEST(NodeService, APollForTheNodeAloneIsAnsweredAtOnceOneReplyPerMillisecond) {
  ServiceFixture f;
  TestPoll poll;
  poll.low = poll.high = kTestNodeTuid;
  f.poll(poll);
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kServiceGroupAddress);
  EXPECT_EQ(sent[0].port, kSignetPort);
  EXPECT_EQ(sent[0].ttl, 32);
  EXPECT_EQ(sent[0].link, &f.link);
  EXPECT_EQ(parsePacket(sent[0].data)->messageId, poll.messageId);
  f.advance(999);
  EXPECT_TRUE(f.takeSent().empty());
  f.advance(1);
  sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parseTopic(parsePacket(sent[0].data)->uri)->address->endpoint, 1);
}

TEST(NodeService, APollOfARangeWaitsItsRandomDelayAndBatchesNeverOverlap) {
  ServiceFixture f;
  ASSERT_TRUE(f.service->addNode(f.makeNode(kSecondTuid), testKeys()));
  f.poll(TestPoll{});
  EXPECT_TRUE(f.takeSent().empty());
  f.advance(399'999);
  EXPECT_TRUE(f.takeSent().empty());
  f.advance(1);
  // Both nodes start their batch now: one reply each.
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(senderOf(sent[0]), senderOf(sent[1]));
  // A poll for the first node alone, in the middle of its batch, waits for the batch's end.
  TestPoll one;
  one.low = one.high = kTestNodeTuid;
  f.poll(one);
  EXPECT_TRUE(f.takeSent().empty());
  f.advance(1000);
  EXPECT_EQ(f.takeSent().size(), 2u);  // the endpoint replies of the range poll
  f.advance(1000);
  sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(senderOf(sent[0]), kTestNodeTuid);
  f.advance(1000);
  EXPECT_EQ(f.takeSent().size(), 1u);
  f.advance(1'000'000);
  EXPECT_TRUE(f.takeSent().empty());
}

TEST(NodeService, RepliesKeepTheirSpacingWhenTheTickIsCoarse) {
  ServiceFixture f;
  f.poll(TestPoll{});
  f.advance(450'000);
  EXPECT_EQ(f.takeSent().size(), 1u);
  f.advance(10'000);
  EXPECT_EQ(f.takeSent().size(), 1u);
  f.advance(10'000);
  EXPECT_TRUE(f.takeSent().empty());
}

TEST(NodeService, ARequestIsAnsweredByTheNodeItNames) {
  ServiceFixture f;
  ASSERT_TRUE(f.service->addNode(f.makeNode(kSecondTuid), testKeys()));
  f.request(0, {{0x0605, textValue("Second")}, {0x0607, {1}}}, kSecondTuid);
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kServiceGroupAddress);
  EXPECT_EQ(parsePacket(sent[0].data)->uri, nodeUri({kSecondTuid, 0}, "local"));
  EXPECT_TRUE(parsePacket(sent[0].data)->verify(citizenKey()));
  std::string first, second;
  f.service->withNode(kTestNodeTuid, [&](NodeReceiver& n) { first = n.rootData().deviceLabel; });
  f.service->withNode(kSecondTuid, [&](NodeReceiver& n) { second = n.rootData().deviceLabel; });
  EXPECT_EQ(first, "Bar");
  EXPECT_EQ(second, "Second");
  ASSERT_EQ(f.handled.size(), 1u);
  EXPECT_EQ(f.handled[0].first, kSecondTuid);
  EXPECT_EQ(f.handled[0].second.rootIdentifyTrigger, 1);
  // Unknown nodes and refused requests get nothing.
  f.request(0, {{0x0605, kRead}}, tuidPlus(kTestNodeTuid, 7));
  f.request(0, {{0x0901, kRead}});
  EXPECT_TRUE(f.takeSent().empty());
}

const IPv4 kMovedAddress = IPv4::fromOctets(10, 72, 0, 33);

void moveNode(ServiceFixture& f) {
  f.request(0, {{0x0502, {0}},
                {0x0503, {10, 72, 0, 33}},
                {0x0504, {255, 255, 255, 0}},
                {0x0505, {10, 72, 0, 1}}});
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tidsOf(sent[0].data), (std::vector<uint16_t>{0x0502, 0x0503, 0x0504, 0x0505, 0x0003}));
  ASSERT_EQ(f.networkApplied.size(), 1u);
  EXPECT_EQ(f.networkApplied[0].ipv4Address, kMovedAddress.value());
}

TEST(NodeService, AnUnconfirmedStaticAddressChangeIsRevertedAfter60Seconds) {
  ServiceFixture f;
  moveNode(f);
  f.advance(59'999'999);
  EXPECT_TRUE(f.takeSent().empty());
  EXPECT_EQ(f.networkApplied.size(), 1u);
  f.advance(1);
  ASSERT_EQ(f.networkApplied.size(), 2u);
  EXPECT_EQ(f.networkApplied[1].ipv4Address, kNodeAddress.value());
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kServiceGroupAddress);
  EXPECT_EQ(*tlvValue(sent[0].data, 0x0503), fromHex("0a480014"));
  EXPECT_EQ(*tlvValue(sent[0].data, 0x0003), fromHex("00 0003"));
  bool pending = true;
  f.service->withNode(kTestNodeTuid,
                      [&](NodeReceiver& n) { pending = n.pendingNetworkChange().has_value(); });
  EXPECT_FALSE(pending);
}

TEST(NodeService, APollAimedAtTheNewAddressKeepsTheChange) {
  ServiceFixture f;
  moveNode(f);
  f.advance(30'000'000);
  TestPoll poll;
  poll.low = poll.high = kTestNodeTuid;
  f.poll(poll, kMovedAddress);
  f.advance(1000);
  EXPECT_EQ(f.takeSent().size(), 2u);
  f.advance(40'000'000);
  EXPECT_EQ(f.networkApplied.size(), 1u);
  EXPECT_TRUE(f.takeSent().empty());
  uint32_t address = 0;
  f.service->withNode(kTestNodeTuid,
                      [&](NodeReceiver& n) { address = n.rootData().network.ipv4Address; });
  EXPECT_EQ(address, kMovedAddress.value());
}

TEST(NodeService, AWipedNodeSendsABeaconAtMostEveryFiveSeconds) {
  ServiceFixture f;
  f.request(0, {{0x0401, {'W', 'I', 'P', 'E'}}});
  EXPECT_TRUE(f.takeSent().empty());
  std::vector<int64_t> beacons;
  const int64_t start = f.now;
  for (int step = 0; step <= 120; ++step) {
    f.advance(100'000);
    for (const fakes::SentPacket& sent : f.takeSent()) {
      EXPECT_EQ(sent.destination, IPv4::fromOctets(239, 254, 255, 255));
      EXPECT_TRUE(isValidOffboardedBeacon(*parsePacket(sent.data)));
      beacons.push_back(f.now - start);
    }
  }
  EXPECT_EQ(beacons, (std::vector<int64_t>{100'000, 5'100'000, 10'100'000}));
  // It no longer answers polls, and leaves without a lost notice.
  f.poll(TestPoll{});
  f.advance(2'000'000);
  EXPECT_TRUE(f.takeSent().empty());
  f.service->removeNode(kTestNodeTuid);
  EXPECT_TRUE(f.takeSent().empty());
}

TEST(NodeService, NodesThatLeaveSendTheirLostNotice) {
  ServiceFixture f;
  ASSERT_TRUE(f.service->addNode(f.makeNode(kSecondTuid), testKeys()));
  EXPECT_TRUE(f.service->removeNode(kSecondTuid));
  EXPECT_FALSE(f.service->removeNode(kSecondTuid));
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, IPv4::fromOctets(239, 254, 255, 254));
  EXPECT_TRUE(isValidNodeLost(*parsePacket(sent[0].data)));
  EXPECT_TRUE(parsePacket(sent[0].data)->verify(citizenKey()));
  f.service->stop();
  sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(senderOf(sent[0]), kTestNodeTuid);
  EXPECT_EQ(f.service->nodeCount(), 1u);
}

TEST(NodeService, SecurityEventsAreReportedOnTheNodeTopic) {
  ServiceFixture f;
  TestPoll forged;
  forged.key = citizenKey();
  f.poll(forged);
  f.poll(forged);
  std::vector<fakes::SentPacket> sent = f.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kServiceGroupAddress);
  EXPECT_EQ(tidsOf(sent[0].data), std::vector<uint16_t>{0xFF01});
  EXPECT_EQ(*tlvValue(sent[0].data, 0xFF01), fromHex("0001 00000001 01 0a480009"));
}

}  // namespace
}  // namespace signet
