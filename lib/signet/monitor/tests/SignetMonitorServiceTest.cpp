#include <gtest/gtest.h>

#include <vector>

#include "MonitorTestSupport.h"

namespace signet_monitor::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr IPv4 kGroup1 = IPv4::fromOctets(239, 254, 0, 1);
constexpr IPv4 kGroup2 = IPv4::fromOctets(239, 254, 0, 2);
constexpr IPv4 kExplicitGroup = IPv4::fromOctets(239, 1, 2, 3);

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.monitor.subscribeLevels(1, rig.input)); }
  MonitorRig rig;
};

TEST_F(MonitorTest, MergesSendersSlotBySlotAndRepublishesTheSurvivorAfterThreeSeconds) {
  rig.send(levelFrom(2, 1, concat({prioritiesTlv({150, 100, 100}), levelsTlv({10, 10, 10})})));
  EXPECT_EQ(rig.frame(), (Bytes{10, 10, 10}));
  // Slot 0: 150 beats 100; slot 1: equal priority, the higher level; slot 2: the lower
  // level loses the tie; slot 3 only the second sender reaches.
  rig.steady += kSecond;
  rig.send(levelFrom(3, 1, concat({prioritiesTlv({100}), levelsTlv({90, 90, 5, 7})})));
  EXPECT_EQ(rig.frame(), (Bytes{10, 90, 10, 7}));
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 2u);

  // Sender 2 was last heard at 5000 s, sender 3 at 5001 s.
  rig.monitor.expire(rig.steady + 2 * kSecond - 1);
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 2u) << "2.999999999 s old is still fresh";
  rig.monitor.expire(rig.steady + 2 * kSecond);
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 1u);
  EXPECT_EQ(rig.frame(), (Bytes{90, 90, 5, 7}));
  rig.monitor.expire(rig.steady + 3 * kSecond);
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 0u);
  EXPECT_EQ(rig.frame(), (Bytes{90, 90, 5, 7})) << "nothing left to publish";
}

TEST_F(MonitorTest, OnePriorityByteSetsEverySlotAndAShortListIsPaddedWithTheDefault) {
  // Sender 2's priorities are probed against sender 3's alternating 119 and 121.
  rig.send(levelFrom(
      3, 1, concat({prioritiesTlv({119, 121, 119, 121}), levelsTlv({200, 200, 200, 200})})));
  rig.send(levelFrom(2, 1, concat({prioritiesTlv({120}), levelsTlv({10, 10, 10, 10})})));
  EXPECT_EQ(rig.frame(), (Bytes{10, 200, 10, 200}));
  rig.send(levelFrom(2, 1, concat({prioritiesTlv({120, 120}), levelsTlv({10, 10, 10, 10})})));
  EXPECT_EQ(rig.frame(), (Bytes{10, 200, 200, 200})) << "slots 2 and 3 fall back to 100";
}

TEST_F(MonitorTest, MalformedLevelPayloadsAreDropped) {
  const Bytes levels = levelsTlv({1, 2, 3});
  struct Case {
    const char* what;
    Bytes payload;
  } cases[] = {
      {"a priority above 200", concat({prioritiesTlv({201}), levels})},
      {"priorities after the levels", concat({levels, prioritiesTlv({100})})},
      {"priorities twice", concat({prioritiesTlv({100}), prioritiesTlv({100}), levels})},
      {"levels twice", concat({levels, levels})},
      {"513 levels", levelsTlv(Bytes(513, 1))},
      {"no levels and no priorities", tlvBytes(0x8001, {1})},
      {"another standard TID", concat({levels, previewTlv({1})})},
      {"an empty level TLV", levelsTlv({})},
  };
  for (const Case& c : cases) {
    rig.send(levelFrom(2, 1, c.payload));
    EXPECT_EQ(rig.monitor.levelSourceCount(1), 0u) << c.what;
    EXPECT_TRUE(rig.frame().empty()) << c.what;
  }
  rig.send(levelFrom(2, 1, concat({tlvBytes(0x8001, {9}), levels})));
  EXPECT_EQ(rig.frame(), (Bytes{1, 2, 3})) << "an unknown TID is skipped";
}

TEST_F(MonitorTest, ANewSessionStartsTheSenderOverFromLevelZeroAndPriority100) {
  rig.send(levelFrom(2, 1, concat({prioritiesTlv({150}), levelsTlv({50, 50, 50})})));
  rig.send(levelFrom(3, 1, concat({prioritiesTlv({120}), levelsTlv({100, 100})})));
  EXPECT_EQ(rig.frame(), (Bytes{50, 50, 50}));
  MessageSpec restarted = levelFrom(2, 1, levelsTlv({60}));
  restarted.session = 2;
  restarted.sequence = 1;
  rig.send(restarted);
  EXPECT_EQ(rig.frame(), (Bytes{100, 100})) << "priority 100 now, and slot 2 is gone";
}

TEST_F(MonitorTest, MessagesThatFailAnyCheckChangeNothing) {
  const Bytes payload = levelsTlv({7});
  struct Case {
    const char* what;
    MessageSpec spec;
  };
  auto with = [&](auto change) {
    MessageSpec spec = levelFrom(2, 1, payload);
    change(spec);
    return spec;
  };
  const Case cases[] = {
      {"sender endpoint 0", levelFrom(2, 1, payload, 0)},
      {"sender endpoint 65281", levelFrom(2, 1, payload, 65281)},
      {"open message to a secure monitor", with([](MessageSpec& s) { s.mode = 1; })},
      {"another scope", with([](MessageSpec& s) { s.uri = "/sig-net/v1/stage/level/1"; })},
      {"a stranger's key", with([](MessageSpec& s) { s.key = testKey(9); })},
      {"the citizen key", with([](MessageSpec& s) { s.key = testKey(2); })},
      {"a universe nobody subscribed",
       with([](MessageSpec& s) { s.uri = "/sig-net/v1/local/level/2"; })},
      {"a manufacturer code before a standard TID",
       with([](MessageSpec& s) { s.manufacturerCode = 7; })},
  };
  for (const Case& c : cases) {
    rig.send(c.spec);
    EXPECT_EQ(rig.monitor.levelSourceCount(1), 0u) << c.what;
    EXPECT_EQ(rig.monitor.replaySenderCount(), 0u) << c.what;
    EXPECT_EQ(rig.observed(ObservedUniverseList::Signet, 1), nullptr) << c.what;
  }
  // No security options at all.
  signet::PacketWriter writer;
  uint16_t last = 0;
  writer.writeHeader(1);
  writer.writeUriPath(signet::uriPathSegments("/sig-net/v1/local/level/1"), last);
  writer.writePayload(payload);
  rig.socket.receive(senderIp(2), writer.take());
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 0u) << "no security header";
  EXPECT_TRUE(rig.frame().empty());
}

TEST_F(MonitorTest, AForgedHighSessionLeavesTheReplayStateAlone) {
  MessageSpec forged = levelFrom(2, 1, levelsTlv({99}));
  forged.key = testKey(9);
  forged.session = 1'000'000;
  forged.sequence = 1;
  rig.send(forged);
  EXPECT_EQ(rig.monitor.replaySenderCount(), 0u);

  MessageSpec genuine = levelFrom(2, 1, levelsTlv({5}));
  genuine.sequence = 10;
  rig.send(genuine);
  EXPECT_EQ(rig.frame(), Bytes{5});
  // The same sequence again is a replay; the next one is accepted.
  genuine.payload = levelsTlv({6});
  rig.send(genuine);
  EXPECT_EQ(rig.frame(), Bytes{5});
  genuine.sequence = 11;
  rig.send(genuine);
  EXPECT_EQ(rig.frame(), Bytes{6});
}

TEST_F(MonitorTest, OpenModeTakesOpenMessagesWithoutKeysOrReplayState) {
  rig.configure(/*open=*/true);
  MessageSpec open = levelFrom(2, 1, levelsTlv({3, 4}));
  open.mode = signet::kSecurityModeOpen;
  open.session = 0;
  rig.send(open);
  rig.send(open);
  EXPECT_EQ(rig.frame(), (Bytes{3, 4}));
  EXPECT_EQ(rig.monitor.replaySenderCount(), 0u);
  rig.send(levelFrom(3, 1, levelsTlv({200})));
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 1u) << "a secure message to an open monitor";
}

TEST_F(MonitorTest, SubscriptionsShareTheDefaultGroupOfTheirUniverse) {
  EXPECT_EQ(rig.joinsOf(kFixedGroup), 1u);
  EXPECT_EQ(rig.input.dataTimeout(), 3'000'000);
  UniverseInput other;
  EXPECT_FALSE(rig.monitor.subscribeLevels(64000, other));
  EXPECT_FALSE(rig.monitor.subscribeLevels(0, other));
  EXPECT_EQ(other.dataTimeout(), 4'000'000) << "a refused input is left as it was";
  ASSERT_TRUE(rig.monitor.subscribeLevels(110, other));
  EXPECT_EQ(rig.monitor.groupReferences(kGroup1), 2u) << "universe 110 uses 239.254.0.1";
  EXPECT_EQ(rig.joinsOf(kGroup1), 1u);
  // A second subscription of one universe replaces its input and joins nothing more.
  ASSERT_TRUE(rig.monitor.subscribeLevels(110, other));
  EXPECT_EQ(rig.monitor.groupReferences(kGroup1), 2u);

  EXPECT_TRUE(rig.monitor.unsubscribeLevels(1));
  EXPECT_FALSE(rig.monitor.unsubscribeLevels(1));
  EXPECT_EQ(rig.leavesOf(kGroup1), 0u);
  EXPECT_TRUE(rig.monitor.unsubscribeLevels(110));
  EXPECT_EQ(rig.leavesOf(kGroup1), 1u);
  EXPECT_EQ(rig.monitor.groupReferences(kGroup1), 0u);
  EXPECT_FALSE(rig.monitor.unsubscribeLevels(64000));
}

TEST_F(MonitorTest, GroupsAreJoinedOnEveryEnabledLink) {
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* a =
      &links.addLink("a", IPv4::fromOctets(10, 1, 0, 1), IPv4::fromOctets(255, 255, 0, 0));
  OVNetworkLinkInterface* b =
      &links.addLink("b", IPv4::fromOctets(10, 2, 0, 1), IPv4::fromOctets(255, 255, 0, 0));
  UniverseInput other;
  ASSERT_TRUE(rig.monitor.subscribeLevels(2, other));
  using Membership = std::pair<IPv4, OVNetworkLinkInterface*>;
  EXPECT_EQ(std::vector<Membership>(rig.socket.joins.end() - 2, rig.socket.joins.end()),
            (std::vector<Membership>{{kGroup2, a}, {kGroup2, b}}));
  ASSERT_TRUE(rig.monitor.unsubscribeLevels(2));
  EXPECT_EQ(rig.socket.leaves, (std::vector<Membership>{{kGroup2, a}, {kGroup2, b}}));
}

TEST_F(MonitorTest, NodeAnnouncementsAreReferenceCountedPerGroup) {
  // Two nodes announce the same explicit group.
  rig.send(nodeFrom(7, announcementTlv(5, 1, kExplicitGroup, 1)));
  rig.send(nodeFrom(8, announcementTlv(6, 1, kExplicitGroup, 1)));
  EXPECT_EQ(rig.monitor.nodeUniverseCount(), 2u);
  EXPECT_EQ(rig.joinsOf(kExplicitGroup), 1u);
  EXPECT_EQ(rig.monitor.groupReferences(kExplicitGroup), 2u);
  // Announced again: nothing more is joined.
  rig.send(nodeFrom(7, announcementTlv(5, 1, kExplicitGroup, 1)));
  EXPECT_EQ(rig.monitor.groupReferences(kExplicitGroup), 2u);

  rig.send(nodeFrom(7, announcementTlv(5, 2, IPv4(), 1)));
  EXPECT_EQ(rig.leavesOf(kExplicitGroup), 0u) << "node 8 still sends there";
  rig.send(nodeFrom(8, announcementTlv(6, 2, IPv4(), 1)));
  EXPECT_EQ(rig.leavesOf(kExplicitGroup), 1u);
  EXPECT_EQ(rig.monitor.nodeUniverseCount(), 0u);
}

TEST_F(MonitorTest, NodeAnnouncementsFollowGroupAndAddressChangesIntoTheRegistry) {
  const IPv4 defaultGroup = IPv4::fromOctets(239, 254, 0, 3);  // universe 3
  rig.send(nodeFrom(7, announcementTlv(3, 1, IPv4(), 2)));
  EXPECT_EQ(rig.joinsOf(defaultGroup), 1u);
  const ObservedUniverse* seen = rig.observed(ObservedUniverseList::Signet, 3);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->sources, std::vector<IPv4>{senderIp(7)});

  // The node moves the universe to an explicit group, then changes its address.
  rig.send(nodeFrom(7, announcementTlv(3, 1, kExplicitGroup, 2)));
  EXPECT_EQ(rig.leavesOf(defaultGroup), 1u);
  EXPECT_EQ(rig.joinsOf(kExplicitGroup), 1u);
  rig.send(nodeFrom(7, announcementTlv(3, 1, kExplicitGroup, 2)), senderIp(70));
  seen = rig.observed(ObservedUniverseList::Signet, 3);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->sources, std::vector<IPv4>{senderIp(70)});
  EXPECT_EQ(rig.monitor.groupReferences(kExplicitGroup), 1u);

  rig.send(nodeFrom(7, announcementTlv(3, 2, IPv4(), 2)), senderIp(70));
  EXPECT_EQ(rig.observed(ObservedUniverseList::Signet, 3), nullptr);
  EXPECT_EQ(rig.monitor.groupReferences(kExplicitGroup), 0u);
}

TEST_F(MonitorTest, NodeMessagesThatFailTheirChecksAnnounceNothing) {
  const Bytes announce = announcementTlv(4, 1, IPv4(), 1);
  auto with = [&](auto change) {
    MessageSpec spec = nodeFrom(7, announce);
    change(spec);
    return spec;
  };
  struct Case {
    const char* what;
    MessageSpec spec;
  } cases[] = {
      {"the sender key", with([](MessageSpec& s) { s.key = testKey(1); })},
      {"a data endpoint as sender", with([](MessageSpec& s) { s.sender[7] = 1; })},
      {"another TUID than the path's", with([](MessageSpec& s) { s.sender[5] = 9; })},
      {"endpoint 1 in the path", with([](MessageSpec& s) { s.uri.back() = '1'; })},
      {"a bad announcement", with([](MessageSpec& s) { s.payload[6] = 0; })},
      {"with another standard TLV", with([](MessageSpec& s) {
         s.payload = concat({s.payload, tlvBytes(0x0605, {'x'})});
       })},
  };
  for (const Case& c : cases) {
    rig.send(c.spec);
    EXPECT_EQ(rig.monitor.nodeUniverseCount(), 0u) << c.what;
  }
  rig.send(nodeFrom(7, concat({tlvBytes(0x8001, {}), announce})));
  EXPECT_EQ(rig.monitor.nodeUniverseCount(), 1u) << "an unknown TID is skipped";
}

TEST_F(MonitorTest, NewSettingsForgetEverySourceButKeepTheSubscriptions) {
  rig.send(levelFrom(2, 1, levelsTlv({1, 1})));
  rig.send(nodeFrom(7, announcementTlv(4, 1, kExplicitGroup, 1)));
  rig.send(previewFrom(2, 9, previewTlv({4})));
  ASSERT_NE(rig.observed(ObservedUniverseList::SignetPreview, 9), nullptr);

  rig.configure();
  EXPECT_EQ(rig.monitor.levelSourceCount(1), 0u);
  EXPECT_EQ(rig.monitor.nodeUniverseCount(), 0u);
  EXPECT_EQ(rig.leavesOf(kExplicitGroup), 1u);
  EXPECT_EQ(rig.observed(ObservedUniverseList::SignetPreview, 9), nullptr);
  EXPECT_EQ(rig.observed(ObservedUniverseList::Signet, 4), nullptr);
  EXPECT_EQ(rig.monitor.groupReferences(kGroup1), 1u) << "universe 1 stays subscribed";
  EXPECT_EQ(rig.joinsOf(kFixedGroup), 1u) << "the preview group is joined once for good";

  // The replay state is new too: sequence 1 is taken again.
  rig.send(levelFrom(2, 1, levelsTlv({8, 8, 8})));
  EXPECT_EQ(rig.frame(), (Bytes{8, 8, 8}));
}

TEST_F(MonitorTest, TheRegistryKeepsTheEightLatestSendersOfAUniverse) {
  for (uint8_t device = 1; device <= 9; ++device)
    rig.send(levelFrom(device, 1, levelsTlv(Bytes(24, device))));
  const ObservedUniverse* seen = rig.observed(ObservedUniverseList::Signet, 1);
  ASSERT_NE(seen, nullptr);
  ASSERT_EQ(seen->sources.size(), 8u);
  EXPECT_EQ(seen->sources.front(), senderIp(2));
  EXPECT_EQ(seen->sources.back(), senderIp(9));
  EXPECT_EQ(seen->slotCount, 24);
  // A node's announcement (length 0) keeps the slot count; our own address is never listed.
  rig.send(nodeFrom(7, announcementTlv(1, 1, IPv4(), 1)));
  rig.send(levelFrom(10, 1, levelsTlv({1})), IPv4::fromOctets(127, 0, 0, 1));
  seen = rig.observed(ObservedUniverseList::Signet, 1);
  EXPECT_EQ(seen->slotCount, 24);
  EXPECT_EQ(std::count(seen->sources.begin(), seen->sources.end(), IPv4::fromOctets(127, 0, 0, 1)),
            0);
}

TEST_F(MonitorTest, TheRegistryKeepsEachSendersHighestPriorityOverTheSlotsItSends) {
  rig.send(levelFrom(2, 1, concat({prioritiesTlv({150, 100, 100}), levelsTlv({10, 10, 10})})));
  rig.send(levelFrom(3, 1, levelsTlv({10, 10})));
  // 180 is claimed for a slot it sends no level for.
  rig.send(levelFrom(4, 1, concat({prioritiesTlv({30, 180}), levelsTlv({10})})));
  // Its node announces from the same address: no priority there, the level one stays.
  rig.send(nodeFrom(7, announcementTlv(1, 1, IPv4(), 1)), senderIp(2));
  rig.send(previewFrom(2, 9, previewTlv({4})));

  const ObservedUniverse* seen = rig.observed(ObservedUniverseList::Signet, 1);
  ASSERT_NE(seen, nullptr);
  ASSERT_EQ(seen->sources, (std::vector<IPv4>{senderIp(2), senderIp(3), senderIp(4)}));
  ASSERT_EQ(seen->senders.size(), 3u);
  EXPECT_EQ(seen->senders[0].priority, 150);
  EXPECT_EQ(seen->senders[1].priority, 100) << "no priorities sent: the default";
  EXPECT_EQ(seen->senders[2].priority, 30);
  for (const ObservedSender& sender : seen->senders) EXPECT_FALSE(sender.nameText());
  seen = rig.observed(ObservedUniverseList::SignetPreview, 9);
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(seen->senders.at(0).priority) << "preview data carries none";
}

TEST_F(MonitorTest, PreviewDataPassesThroughAndExpires) {
  UniverseInput preview;
  rig.send(previewFrom(2, 9, previewTlv({1, 2, 3})));
  EXPECT_TRUE(rig.monitor.hasPreviewEntry(9));
  EXPECT_EQ(rig.joinsOf(kGroup1), 1u) << "preview data arrives on the fixed group only";
  // A late subscriber gets the data held at once, later data as it comes.
  ASSERT_TRUE(rig.monitor.subscribePreview(9, preview));
  EXPECT_EQ(rig.frame(preview), (Bytes{1, 2, 3}));
  rig.send(previewFrom(3, 9, previewTlv({4})));
  EXPECT_EQ(rig.frame(preview), Bytes{4});
  EXPECT_EQ(rig.observed(ObservedUniverseList::SignetPreview, 9)->sources,
            (std::vector<IPv4>{senderIp(2), senderIp(3)}));

  struct Case {
    const char* what;
    Bytes payload;
  } dropped[] = {{"two previews", concat({previewTlv({9}), previewTlv({9})})},
                 {"levels in a preview", levelsTlv({9})},
                 {"nothing", tlvBytes(0x8001, {9})}};
  for (const Case& c : dropped) {
    rig.send(previewFrom(2, 9, c.payload));
    EXPECT_EQ(rig.frame(preview), Bytes{4}) << c.what;
  }

  rig.monitor.expire(rig.steady + 3 * kSecond);
  EXPECT_EQ(rig.observed(ObservedUniverseList::SignetPreview, 9), nullptr);
  EXPECT_TRUE(rig.monitor.hasPreviewEntry(9)) << "its input keeps the entry";
  EXPECT_TRUE(rig.monitor.unsubscribePreview(9));
  EXPECT_TRUE(rig.monitor.hasPreviewEntry(9)) << "it still holds data";
  EXPECT_FALSE(rig.monitor.unsubscribePreview(9));

  // An entry without an input goes once its data expires.
  rig.send(previewFrom(2, 10, previewTlv({1})));
  rig.monitor.expire(rig.steady + 3 * kSecond);
  EXPECT_FALSE(rig.monitor.hasPreviewEntry(10));
  EXPECT_FALSE(rig.monitor.subscribePreview(64000, preview));
}

TEST(MonitorLifetimeTest, AMonitorOnTheSocketManagerOpensThePortOnceAndClosesItAgain) {
  testing_support::ManualClock clock{kStartMicros};
  UniverseManager universes{[&] { return clock.now(); }};
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets(factory, SocketBindingMode::Direct);
  ObservedUniverseRegistry registry;
  UniverseInput input;
  {
    Service monitor(sockets, ServiceOptions{&registry, {}});
    ASSERT_TRUE(monitor.subscribeLevels(1, input));
    ASSERT_NE(sockets.findSocket(signet::kSignetPort), nullptr);
    fakes::FakeUdpSocket* socket = factory.created.back();
    socket->receive(senderIp(7), signet::test::buildDatagram(
                                     nodeFrom(7, announcementTlv(4, 1, kExplicitGroup, 1))));
    // Without settings the monitor takes nothing (no scope, no key).
    EXPECT_EQ(monitor.nodeUniverseCount(), 0u);
    monitor.configure(keysOf({1}), keysOf({2}), std::vector<std::string>{"local"}, false);
    socket->receive(senderIp(7), signet::test::buildDatagram(
                                     nodeFrom(7, announcementTlv(4, 1, kExplicitGroup, 1))));
    EXPECT_EQ(monitor.nodeUniverseCount(), 1u);
    ASSERT_NE(registry.snapshot(60).signet.size(), 0u);
    EXPECT_EQ(factory.created.size(), 1u) << "the second call found the port open";
  }
  EXPECT_EQ(sockets.findSocket(signet::kSignetPort), nullptr) << "the monitor opened it";
  EXPECT_TRUE(registry.snapshot(60).signet.empty());
  fakes::FakeUdpSocket* socket = factory.created.back();
  if (!factory.wasDestroyed(socket)) {
    EXPECT_EQ(socket->leaves.size(), socket->joins.size());
  }

  // A port somebody else opened stays open.
  ASSERT_NE(sockets.openUdpSocket(signet::kSignetPort), nullptr);
  {
    Service monitor(sockets, ServiceOptions{&registry, {}});
    EXPECT_TRUE(monitor.ensureSocketOpen());
  }
  EXPECT_NE(sockets.findSocket(signet::kSignetPort), nullptr);
}

TEST(MonitorLifetimeTest, DestroyingTheMonitorLeavesEveryGroupAndForgetsItsUniverses) {
  MonitorRig rig;
  auto monitor = std::make_unique<Service>(rig.dispatcher, ServiceOptions{&rig.registry, {}});
  monitor->configure(keysOf({1}), keysOf({2}), std::vector<std::string>{"local"}, false);
  ASSERT_TRUE(monitor->subscribeLevels(2, rig.input));
  rig.send(nodeFrom(7, announcementTlv(4, 1, kExplicitGroup, 1)));
  rig.send(previewFrom(2, 9, previewTlv({4})));
  const size_t joined = rig.socket.joins.size();
  const size_t left = rig.socket.leaves.size();
  monitor.reset();
  // The rig's own monitor keeps its preview group and universe; this one leaves its own
  // memberships: 239.254.0.2, the explicit group and the fixed group.
  EXPECT_EQ(rig.socket.leaves.size() - left, 3u);
  EXPECT_EQ(rig.socket.joins.size(), joined);
  rig.send(nodeFrom(7, announcementTlv(4, 1, kExplicitGroup, 1)));
  EXPECT_EQ(rig.dispatcher->subscriptionCount(), 1u) << "only the rig's monitor is left";
  EXPECT_EQ(rig.monitor.nodeUniverseCount(), 1u);
}

}  // namespace
}  // namespace signet_monitor::test
