// Monitor taps on the controller's universe inputs over the socket layer's fakes: the Art-Net
// ports its own node publishes and answers ArtPoll with, the fixed tables, the Sig-Net support's
// consent, the sACN group membership, and datagrams on 5568 and 6454 reaching the taps.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArtNetPacketImages.h"
#include "ArtNetTestPackets.h"
#include "ControllerTestPlatform.h"
#include "FakeSignetSupport.h"
#include "OVController.h"
#include "SacnTestPackets.h"
#include "SocketLayerFakes.h"

namespace {

using namespace std::chrono_literals;
using controller_test::FakeSignetSupport;

UniverseAddress artNet(uint16_t universe) {
  return {UniverseAddress::ArtNetInputKind, 0, universe};
}
UniverseAddress sacn(uint16_t universe) { return {UniverseAddress::SacnInputKind, 0, universe}; }
UniverseAddress signet(uint8_t variant, uint16_t universe) {
  return {UniverseAddress::SignetInputKind, variant, universe};
}

using controller_test::FixedTime;

class RecordingTap : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    frames.emplace_back(frame.data, frame.data + frame.length);
  }
  std::vector<std::vector<uint8_t>> frames;
};

// The published port of a bind index: its Port-Address and name, or nothing.
struct Published {
  uint16_t portAddress = 0;
  std::string name;
  uint8_t portType = 0;
  friend bool operator==(const Published&, const Published&) = default;
};

class OVControllerTapsTest : public ::testing::Test {
 protected:
  std::unique_ptr<OVController> make(bool withSignet = true) {
    OVControllerPlatform p = controller_test::fakePlatform(time, factory, monotonicNanos);
    if (withSignet) {
      p.signetSupport = [this] {
        auto support = std::make_unique<FakeSignetSupport>();
        signetSupport = support.get();
        return support;
      };
    }
    return std::make_unique<OVController>(p);
  }
  // Bind indexes 2 to 8 of the controller's own Art-Net record, in order.
  static std::vector<Published> published(OVController& controller) {
    std::vector<Published> ports;
    ArtNetDeviceInfo& local = *controller.artNetDeviceInfoManager().getLocalDevice();
    for (uint8_t bind = 2; bind <= 8; ++bind) {
      const ArtPollReplyMembers* reply = local.bindIndexes.findValue(bind);
      if (reply == nullptr) continue;
      const auto& d = reply->data;
      Published port;
      port.portAddress = uint16_t((d[ArtPollReplyMembers::NET_SWITCH] & 0x7F) << 8 |
                                  (d[ArtPollReplyMembers::SUB_SWITCH] & 0x0F) << 4 |
                                  (d[ArtPollReplyMembers::SW_OUT] & 0x0F));
      port.name = reinterpret_cast<const char*>(&d[ArtPollReplyMembers::SHORT_NAME]);
      port.portType = d[ArtPollReplyMembers::PORT_TYPES];
      ports.push_back(port);
    }
    return ports;
  }
  static fakes::FakeUdpSocket& socket(OVController& controller, uint16_t port) {
    return *static_cast<fakes::FakeUdpSocket*>(controller.socketManager().findSocket(port));
  }

  FixedTime time;
  fakes::FakeUdpSocketFactory factory;
  FakeSignetSupport* signetSupport = nullptr;
  RecordingTap tapA, tapB;
};

TEST_F(OVControllerTapsTest, ArtNetTapsPublishPortsOfTheControllersOwnNode) {
  auto controller = make();
  const Published p291{0x0123, "Art-Net 291", ArtPollReplyMembers::PORT_TYPE_OUTPUT};
  const Published p5{0x0005, "Art-Net 5", ArtPollReplyMembers::PORT_TYPE_OUTPUT};

  ASSERT_TRUE(controller->addUniverseTap(artNet(0x0123), &tapA));
  EXPECT_EQ(published(*controller), std::vector<Published>{p291});
  ASSERT_TRUE(controller->addUniverseTap(artNet(0x0123), &tapB));  // only counts
  ASSERT_TRUE(controller->addUniverseTap(artNet(5), &tapA));
  EXPECT_EQ(published(*controller), (std::vector<Published>{p291, p5}));
  EXPECT_NE(controller->artNetDeviceInfoManager().getLocalDevice()->bindIndexes.findValue(1),
            nullptr);

  controller->removeUniverseTap(artNet(0x0123), &tapA);
  EXPECT_EQ(published(*controller), (std::vector<Published>{p291, p5})) << "one tap stays";

  // ArtDmx for a tapped universe reaches the taps still connected.
  socket(*controller, 6454)
      .receive(IPv4::fromOctets(10, 0, 0, 40), artnet_test::artDmx(1, 0x01, 0x23, 4, 4));
  EXPECT_EQ(tapB.frames, (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}}));
  EXPECT_TRUE(tapA.frames.empty());

  // The first input is released; the second universe moves up to bind index 2.
  controller->removeUniverseTap(artNet(0x0123), &tapB);
  EXPECT_EQ(published(*controller), std::vector<Published>{p5});
  EXPECT_EQ(controller->universeManager().findOwner(artNet(0x0123)), nullptr);
  EXPECT_EQ(controller->universeInputs().artNetInput(0).universeAddress(), UniverseAddress{});
  controller->removeUniverseTap(artNet(5), &tapA);
  EXPECT_TRUE(published(*controller).empty());
}

TEST_F(OVControllerTapsTest, AnArtPollIsAnsweredWithThePublishedPortWhileTapped) {
  auto controller = make();
  fakes::FakeUdpSocket& artNetSocket = socket(*controller, 6454);
  const auto poll = artnet::buildArtPoll(0, 0, 0, 0);
  const std::vector<uint8_t> pollBytes(poll.begin(), poll.end());
  // The replies queued so far (they leave after a random delay), as bind index and short
  // name, after one more ArtPoll.
  auto repliesAfterPoll = [&] {
    artNetSocket.receive(IPv4::fromOctets(10, 0, 0, 40), pollBytes);
    std::multimap<uint8_t, std::string> names;
    for (const auto& [due, packet] : controller->artNet().scheduler().queuedPackets()) {
      const auto bytes = packet.bytes();
      if (bytes.size() <= ArtPollReplyMembers::BIND_INDEX ||
          artnet::readOpCode(bytes) != artnet::OP_POLL_REPLY)
        continue;
      names.emplace(bytes[ArtPollReplyMembers::BIND_INDEX],
                    reinterpret_cast<const char*>(&bytes[ArtPollReplyMembers::SHORT_NAME]));
    }
    return names;
  };
  EXPECT_EQ(repliesAfterPoll().count(2), 0u);
  ASSERT_TRUE(controller->addUniverseTap(artNet(0x0123), &tapA));
  const auto tapped = repliesAfterPoll();
  ASSERT_EQ(tapped.count(2), 1u);
  EXPECT_EQ(tapped.find(2)->second, "Art-Net 291");
  EXPECT_EQ(tapped.count(1), 2u) << "the node itself answers every poll";
  controller->removeUniverseTap(artNet(0x0123), &tapA);
  const auto untapped = repliesAfterPoll();
  EXPECT_EQ(untapped.count(1), 3u);
  EXPECT_EQ(untapped.count(2), 1u) << "no new reply for bind index 2";
}

// Refused taps leave nothing claimed.
TEST_F(OVControllerTapsTest, RefusedTapsLeaveNoInputClaimed) {
  constexpr size_t kMaxInputs = UniverseInputTable::MaxInputsPerKind;
  const struct {
    const char* what;
    bool withSignet;
    bool signetAgrees;
    size_t filled;  // taps of other universes of the same kind first
    UniverseAddress address;
  } cases[] = {
      {"Art-Net universe beyond the monitor's capacity", true, true, kMaxInputs, artNet(2000)},
      {"sACN universe beyond the monitor's capacity", true, true, kMaxInputs, sacn(2000)},
      {"Sig-Net universe beyond the monitor's capacity", true, true, kMaxInputs, signet(0, 2000)},
      {"Sig-Net variant 2", true, true, 0, signet(2, 5)},
      {"no Sig-Net support", false, true, 0, signet(0, 5)},
      {"Sig-Net support refuses", true, false, 0, signet(1, 5)},
      {"unknown kind", true, true, 0, {UniverseAddress::MergerKind, 0, 5}},
      {"address 0", true, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signetSupport = nullptr;
    auto controller = make(c.withSignet);
    if (signetSupport != nullptr) signetSupport->acceptUniverses = c.signetAgrees;
    std::vector<std::unique_ptr<RecordingTap>> others;
    for (size_t i = 0; i < c.filled; ++i) {
      others.push_back(std::make_unique<RecordingTap>());
      UniverseAddress other = c.address;
      other.universe = uint16_t(i + 1);
      ASSERT_TRUE(controller->addUniverseTap(other, others.back().get())) << i;
    }
    EXPECT_FALSE(controller->addUniverseTap(c.address, &tapA));
    EXPECT_EQ(controller->universeManager().findOwner(c.address), nullptr);
    EXPECT_FALSE(controller->addUniverseTap(c.address, nullptr));
    if (c.filled == 0) {
      for (size_t i = 0; i < UniverseInputTable::SignetInputCount; ++i)
        EXPECT_EQ(controller->universeInputs().signetInput(i).universeAddress(), UniverseAddress{});
    }
    if (c.filled == kMaxInputs && c.address.kind == UniverseAddress::ArtNetInputKind) {
      EXPECT_EQ(published(*controller).size(), 7u) << "bind indexes 2 to 8";
    }
  }
}

TEST_F(OVControllerTapsTest, SignetTapsSubscribeOrAttachThroughTheSupport) {
  auto controller = make();
  ASSERT_TRUE(controller->addUniverseTap(signet(0, 12), &tapA));
  ASSERT_TRUE(controller->addUniverseTap(signet(1, 12), &tapA));
  ASSERT_TRUE(controller->addUniverseTap(signet(1, 12), &tapB));
  controller->removeUniverseTap(signet(1, 12), &tapB);
  controller->removeUniverseTap(signet(1, 12), &tapA);
  controller->removeUniverseTap(signet(0, 12), &tapA);
  EXPECT_EQ(signetSupport->universeCalls,
            (std::vector<std::string>{"subscribe 12", "attach 12", "detach 12", "unsubscribe 12"}));
}

TEST_F(OVControllerTapsTest, AnInputWithoutTapsIsReleasedByTheNextRemove) {
  auto controller = make();
  ASSERT_NE(controller->findOrCreateUniverseInput(sacn(7)), nullptr);
  EXPECT_EQ(controller->findOrCreateUniverseInput(sacn(7)),
            controller->universeManager().findOwner(sacn(7)))
      << "found again, not claimed twice";
  controller->removeUniverseTap(sacn(7), &tapA);
  EXPECT_EQ(controller->universeManager().findOwner(sacn(7)), nullptr);
  EXPECT_FALSE(controller->releaseUniverseInput(sacn(7)));
}

TEST_F(OVControllerTapsTest, SacnTapsJoinTheGroupAndReceiveFromTheControllersSocket) {
  auto controller = make();
  fakes::FakeUdpSocket& sacnSocket = socket(*controller, 5568);
  const IPv4 group = IPv4::fromOctets(239, 255, 0, 9);
  auto joinsOf = [&](const auto& list) {
    size_t n = 0;
    for (const auto& [address, link] : list) n += address == group;
    return n;
  };
  ASSERT_TRUE(controller->addUniverseTap(sacn(9), &tapA));
  ASSERT_TRUE(controller->addUniverseTap(sacn(9), &tapB));
  EXPECT_EQ(joinsOf(sacnSocket.joins), 1u);

  sacnSocket.receive(
      IPv4::fromOctets(10, 0, 0, 41),
      sacn_test::dataPacket({.cid = sacn_test::cidOf(1), .universe = 9, .slots = {10, 20, 30}}),
      group);
  EXPECT_EQ(tapA.frames, (std::vector<std::vector<uint8_t>>{{10, 20, 30}}));
  EXPECT_EQ(tapB.frames.size(), 1u);

  controller->removeUniverseTap(sacn(9), &tapA);
  EXPECT_EQ(joinsOf(sacnSocket.leaves), 0u);
  controller->removeUniverseTap(sacn(9), &tapB);
  EXPECT_EQ(joinsOf(sacnSocket.leaves), 1u);
}

TEST_F(OVControllerTapsTest, TickLockedTapsWaitForTheTickLock) {
  auto controller = make();
  std::future<bool> added;
  {
    OVController::TickGuard tick = controller->lockTick();
    added = std::async(std::launch::async, [&] {
      return controller->tickLockedTaps().addUniverseTap(artNet(3), &tapA);
    });
    EXPECT_EQ(added.wait_for(50ms), std::future_status::timeout);
  }
  ASSERT_EQ(added.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(added.get());
  controller->tickLockedTaps().removeUniverseTap(artNet(3), &tapA);
  EXPECT_EQ(controller->universeManager().findOwner(artNet(3)), nullptr);
}

}  // namespace
