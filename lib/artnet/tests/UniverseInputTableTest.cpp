#include <gtest/gtest.h>

#include "SacnFixtures.h"
#include "UniverseInputTable.h"

namespace {

using namespace sacn_test;

UniverseAddress artNet(uint16_t universe) {
  return {UniverseAddress::ArtNetInputKind, 0, universe};
}
UniverseAddress sacnUniverse(uint16_t universe) {
  return {UniverseAddress::SacnInputKind, 0, universe};
}
UniverseAddress signet(uint8_t variant, uint16_t universe) {
  return {UniverseAddress::SignetInputKind, variant, universe};
}

class FakeSignetSupport : public ISignetUniverseSupport {
 public:
  bool attachUniverse(uint16_t universe, UniverseInput&) override {
    calls.push_back("attach " + std::to_string(universe));
    return agree;
  }
  bool subscribeUniverse(uint16_t universe, UniverseInput&) override {
    calls.push_back("subscribe " + std::to_string(universe));
    return agree;
  }
  void detachUniverse(uint16_t universe) override {
    calls.push_back("detach " + std::to_string(universe));
  }
  void unsubscribeUniverse(uint16_t universe) override {
    calls.push_back("unsubscribe " + std::to_string(universe));
  }
  bool agree = true;
  std::vector<std::string> calls;
};

class UniverseInputTableTest : public ::testing::Test {
 protected:
  UniverseInputTableTest() {
    memberships.setSocket(&socket);
    table.setArtNetPortsChanged(
        [this](const std::vector<uint16_t>& ports) { published.push_back(ports); });
  }

  int64_t now = kStart;
  UniverseManager manager{[this] { return now; }};
  fakes::FakeUdpSocket socket;
  SacnMulticastRegistry memberships;
  FakeSignetSupport signetSupport;
  UniverseInputTable table{&memberships, &signetSupport};
  std::vector<std::vector<uint16_t>> published;
  RecordingNode tapA, tapB, tapC;
};

TEST_F(UniverseInputTableTest, ArtNetTapsClaimAnInputAndPublishItsPort) {
  ASSERT_TRUE(table.addUniverseTap(artNet(0x0123), &tapA));
  ASSERT_TRUE(table.addUniverseTap(artNet(0x0123), &tapB));
  EXPECT_EQ(published, (std::vector<std::vector<uint16_t>>{{0x0123}}));
  EXPECT_EQ(table.artNetInput(0).tapCount, 2u);
  ASSERT_EQ(manager.findOwner(artNet(0x0123)), &table.artNetInput(0));

  const uint8_t slots[] = {7, 8, 9};
  table.artNetInput(0).inputUniverse(3, slots, kSourceA, 1);
  EXPECT_EQ(tapA.frames, (std::vector<std::vector<uint8_t>>{{7, 8, 9}}));
  EXPECT_EQ(tapB.frames.size(), 1u);

  table.removeUniverseTap(artNet(0x0123), &tapA);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_NE(manager.findOwner(artNet(0x0123)), nullptr);
  table.artNetInput(0).inputUniverse(3, slots, kSourceA, 2);
  EXPECT_EQ(tapA.frames.size(), 1u);
  EXPECT_EQ(tapB.frames.size(), 2u);

  table.removeUniverseTap(artNet(0x0123), &tapB);
  EXPECT_EQ(published.back(), std::vector<uint16_t>{});
  EXPECT_EQ(manager.findOwner(artNet(0x0123)), nullptr);
  EXPECT_EQ(table.artNetInput(0).universeAddress(), UniverseAddress{});
}

TEST_F(UniverseInputTableTest, PublishedArtNetPortsFollowTheInputTableWithoutGaps) {
  ASSERT_TRUE(table.addUniverseTap(artNet(1), &tapA));
  ASSERT_TRUE(table.addUniverseTap(artNet(2), &tapB));
  EXPECT_EQ(published.back(), (std::vector<uint16_t>{1, 2}));
  table.removeUniverseTap(artNet(1), &tapA);
  EXPECT_EQ(published.back(), (std::vector<uint16_t>{2}));
}

// Each kind grows one input per universe up to the monitor's capacity; the first seven Art-Net
// universes are announced, the others are received all the same.
TEST_F(UniverseInputTableTest, TheTablesGrowUpToTheMonitorsCapacity) {
  constexpr size_t kMax = UniverseInputTable::MaxInputsPerKind;
  std::vector<std::unique_ptr<RecordingNode>> taps;
  for (uint16_t u = 1; u <= kMax; ++u) {
    taps.push_back(std::make_unique<RecordingNode>());
    ASSERT_TRUE(table.addUniverseTap(artNet(u), taps.back().get())) << u;
    ASSERT_TRUE(table.addUniverseTap(sacnUniverse(u), taps.back().get())) << u;
  }
  EXPECT_FALSE(table.addUniverseTap(artNet(kMax + 1), &tapA));
  EXPECT_FALSE(table.addUniverseTap(sacnUniverse(kMax + 1), &tapA));
  EXPECT_EQ(published.back(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(memberships.userCount(uint16_t(kMax)), 1u);

  auto* last = dynamic_cast<ArtNetInput*>(manager.findOwner(artNet(kMax)));
  ASSERT_NE(last, nullptr);
  const uint8_t slots[] = {3, 4};
  last->inputUniverse(2, slots, IPv4::fromOctets(10, 0, 0, 9), 1);
  EXPECT_EQ(taps.back()->frames, (std::vector<std::vector<uint8_t>>{{3, 4}}));

  // A released input serves the next universe; nothing more is built.
  const size_t built = table.inputCount();
  table.removeUniverseTap(sacnUniverse(3), taps[2].get());
  EXPECT_TRUE(table.addUniverseTap(sacnUniverse(kMax + 1), &tapA));
  EXPECT_EQ(table.inputCount(), built);

  EXPECT_FALSE(table.addUniverseTap({}, &tapA));
  EXPECT_FALSE(table.addUniverseTap(sacnUniverse(1), nullptr));
  EXPECT_FALSE(table.addUniverseTap({UniverseAddress::MergerKind, 0, 1}, &tapA));
}

TEST_F(UniverseInputTableTest, SacnTapsJoinTheUniverseGroupOnceAndLeaveAfterTheLast) {
  ASSERT_TRUE(table.addUniverseTap(sacnUniverse(0x0102), &tapA));
  ASSERT_TRUE(table.addUniverseTap(sacnUniverse(0x0102), &tapB));
  ASSERT_EQ(socket.joins.size(), 1u);
  EXPECT_EQ(socket.joins[0].first, IPv4::fromOctets(239, 255, 1, 2));
  EXPECT_EQ(memberships.userCount(0x0102), 1u);
  EXPECT_EQ(table.sacnPort(0).tapCount, 2u);

  SacnDispatcher dispatcher;
  const auto packet = dataPacket({.cid = cidOf(1), .universe = 0x0102, .slots = {4, 5}});
  dispatcher.handleBuffer(packet.data(), packet.size(), ConnectionInfo{});
  EXPECT_EQ(tapA.frames, (std::vector<std::vector<uint8_t>>{{4, 5}}));

  table.removeUniverseTap(sacnUniverse(0x0102), &tapA);
  EXPECT_TRUE(socket.leaves.empty());
  table.removeUniverseTap(sacnUniverse(0x0102), &tapB);
  ASSERT_EQ(socket.leaves.size(), 1u);
  EXPECT_EQ(socket.leaves[0].first, IPv4::fromOctets(239, 255, 1, 2));
  EXPECT_EQ(manager.findOwner(sacnUniverse(0x0102)), nullptr);
  EXPECT_EQ(table.sacnPort(0).attachedSources(), 0);
}

TEST_F(UniverseInputTableTest, RemovingFromAnInputWithoutTapsReleasesItAtOnce) {
  ASSERT_NE(table.findOrCreateUniverseInput(sacnUniverse(5)), nullptr);
  EXPECT_EQ(table.sacnPort(0).tapCount, 0u);
  table.removeUniverseTap(sacnUniverse(5), &tapA);
  EXPECT_EQ(manager.findOwner(sacnUniverse(5)), nullptr);
  EXPECT_FALSE(table.releaseUniverseInput(sacnUniverse(5)));
  table.removeUniverseTap(sacnUniverse(6), &tapA);  // nothing registered: nothing happens
}

TEST_F(UniverseInputTableTest, SignetTapsNeedTheSupportsConsent) {
  EXPECT_FALSE(table.addUniverseTap(signet(2, 1), &tapA));
  ASSERT_TRUE(table.addUniverseTap(signet(1, 3), &tapA));
  ASSERT_TRUE(table.addUniverseTap(signet(0, 4), &tapB));
  table.removeUniverseTap(signet(1, 3), &tapA);
  table.removeUniverseTap(signet(0, 4), &tapB);
  EXPECT_EQ(signetSupport.calls,
            (std::vector<std::string>{"attach 3", "subscribe 4", "detach 3", "unsubscribe 4"}));
  signetSupport.agree = false;
  EXPECT_FALSE(table.addUniverseTap(signet(0, 5), &tapC));
  EXPECT_EQ(table.signetInput(0).universeAddress(), UniverseAddress{});

  UniverseInputTable withoutSupport(&memberships);
  EXPECT_FALSE(withoutSupport.addUniverseTap(signet(0, 6), &tapC));
  EXPECT_EQ(withoutSupport.signetInput(0).universeAddress(), UniverseAddress{});
}

TEST_F(UniverseInputTableTest, ARefusedJoinIsReportedAndNotRetriedUntilTheUniverseReturns) {
  struct RefusingSocket : fakes::FakeUdpSocket {
    void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) override {
      fakes::FakeUdpSocket::subscribeMulticast(group, link);
      throw std::runtime_error("No buffer space available");
    }
  } refusing;
  memberships.setSocket(&refusing);
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(table.addUniverseTap(sacnUniverse(7), &tapA));
  EXPECT_EQ(log.linesWith("joining multicast group 239.255.0.7 for universe 7 failed").size(), 1u);
  EXPECT_TRUE(memberships.joinedGroups().empty());
  memberships.applyMemberships();
  EXPECT_EQ(refusing.joins.size(), 1u);
  table.removeUniverseTap(sacnUniverse(7), &tapA);
  EXPECT_TRUE(refusing.leaves.empty());
  ASSERT_TRUE(table.addUniverseTap(sacnUniverse(7), &tapA));
  EXPECT_EQ(refusing.joins.size(), 2u);
}

TEST(SacnMulticastRegistry, CountsUsersAndRefusesBeyondItsCapacity) {
  constexpr uint16_t kSlots = SacnMulticastRegistry::SlotCount;
  fakes::FakeUdpSocket socket;
  SacnMulticastRegistry registry;
  EXPECT_FALSE(registry.acquireUniverse(1));  // no socket yet
  registry.setSocket(&socket);
  EXPECT_FALSE(registry.acquireUniverse(0));
  EXPECT_FALSE(registry.acquireUniverse(64000));
  for (uint16_t u = 1; u <= kSlots; ++u) EXPECT_TRUE(registry.acquireUniverse(u));
  EXPECT_TRUE(registry.acquireUniverse(16));
  mx::test::CapturedLogLines log;
  EXPECT_FALSE(registry.acquireUniverse(kSlots + 1));
  EXPECT_EQ(log.linesWith("membership table is full").size(), 1u);
  registry.applyMemberships();
  EXPECT_EQ(socket.joins.size(), size_t(kSlots));
  EXPECT_EQ(socket.joins[15].first, IPv4::fromOctets(239, 255, 0, 16));
  registry.releaseUniverse(16);
  registry.applyMemberships();
  EXPECT_TRUE(socket.leaves.empty());
  registry.releaseUniverse(16);
  registry.releaseUniverse(kSlots + 99);
  registry.applyMemberships();
  ASSERT_EQ(socket.leaves.size(), 1u);
  EXPECT_EQ(socket.leaves[0].first, IPv4::fromOctets(239, 255, 0, 16));
  EXPECT_TRUE(registry.acquireUniverse(kSlots + 1));
}

TEST(UniverseMergerHtp, MergesTheHighestValueOfEachSlot) {
  int64_t now = kStart;
  UniverseManager manager{[&now] { return now; }};
  UniverseInput first, second;
  first.setUniverseAddress({UniverseAddress::SacnInputKind, 1, 1});
  second.setUniverseAddress({UniverseAddress::SacnInputKind, 2, 1});
  UniverseMerger<2> merger({UniverseAddress::MergerKind, 0, 99}, UniverseMerger<2>::HtpMerge);
  RecordingNode node;
  manager.connectNode(&first, &merger);
  manager.connectNode(&second, &merger);
  manager.connectNode(&merger, &node);

  const std::vector<uint8_t> ten = {1, 9, 1, 9, 5, 6, 7, 8, 9, 10};
  const std::vector<uint8_t> four = {5, 5, 5, 5};
  first.input({ten.data(), ten.size(), &first});
  second.input({four.data(), four.size(), &second});
  ASSERT_EQ(node.frames.size(), 2u);
  EXPECT_EQ(node.frames[1], (std::vector<uint8_t>{5, 9, 5, 9, 5, 6, 7, 8, 9, 10}));
  second.input({four.data(), four.size(), &second});
  EXPECT_EQ(node.frames.size(), 2u);  // nothing changed

  // With one source gone the other alone sets the levels.
  merger.removeSource(second.universeAddress());
  merger.mergeSources();
  EXPECT_EQ(node.frames.back(), ten);
  EXPECT_NE(merger.findSource(first.universeAddress()), nullptr);
  merger.clearSources();
  EXPECT_EQ(merger.findSource(first.universeAddress()), nullptr);
}

}  // namespace
