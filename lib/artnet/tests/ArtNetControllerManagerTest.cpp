// The controller's Art-Net engine: configuration, its own node record, the recurring ArtPoll,
// modes, the socket of port 6454, the source filter and expiry.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArtNetControllerRig.h"
#include "CapturedLogLines.h"

namespace {

using namespace artnet_test;

const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kBroadcast = IPv4::fromOctets(10, 0, 0, 255);
// In microseconds, the unit of the rig's clock. An empty configuration gives this interval, logged
// as 2900ms.
constexpr int64_t kInterval = 2'900'000;

class ControllerManagerTest : public ::testing::Test {
 protected:
  // Replaces the rig with a new one built from the JSON text. A failed ASSERT returns from this
  // helper alone, so after a refused configuration the controller is still null. Pass open=false
  // when something must happen before init() takes the socket.
  void build(const std::string& json = "{}", bool open = true) {
    rig = std::make_unique<ControllerRig>(json);
    ASSERT_TRUE(rig->configFile.loaded());
    rig->start(open);
  }
  // The ArtPolls the engine's socket sent, each with its destination.
  std::vector<IPv4> polls() const {
    std::vector<IPv4> out;
    // The rig hands out null when the factory has made no socket or its last one is destroyed. The
    // list is then empty, so an empty result does not by itself prove that a socket was open and
    // quiet.
    if (fakes::FakeUdpSocket* socket = rig->socket())
      for (const auto& packet : socket->sent)
        if (artnet::readOpCode(packet.data) == artnet::OP_POLL) out.push_back(packet.destination);
    return out;
  }
  void advanceAndTick(int64_t micros) {
    rig->clock.micros += micros;
    rig->controller->tick();
  }
  void reply(IPv4 ip, const std::string& name = "Node") {
    rig->receive(ip, pollReply({.ip = ip, .shortName = name, .rdm = false}));
  }
  // Heard again a time-out later, as a real node answering every poll: kept when it falls
  // silent.
  void confirmedReply(IPv4 ip) {
    reply(ip);
    // The clock moves without a tick, so nothing that falls due in this span runs before the next
    // advanceAndTick().
    rig->clock.micros += rig->controller->nodeTable().confirmSpanMicros();
    reply(ip);
  }
  std::optional<uint8_t> nodeState(IPv4 ip) {
    // The guard is held while the node pointer is used. The caller gets a copy of the state, or
    // nullopt when the table has no such node, which is different from a node that fell silent.
    auto guard = rig->controller->nodeTable().lock();
    const ArtNetRemoteDeviceInfo* node = rig->controller->nodeTable().findDeviceByIp(ip);
    return node ? std::optional(node->state) : std::nullopt;
  }

  std::unique_ptr<ControllerRig> rig;
};

TEST_F(ControllerManagerTest, TheOwnNodeAndTheRecurringArtPollComeFromTheConfiguration) {
  mx::test::CapturedLogLines log;
  build();
  ArtNetLocalDeviceInfo* own = rig->controller->nodeTable().getLocalDevice();
  EXPECT_EQ(own->reply.shortName(), "Marlix Controller");
  EXPECT_EQ(own->reply.longName(), "Marlix Controller");
  EXPECT_EQ(own->reply.data[ArtPollReplyMembers::BIND_INDEX], 1);
  EXPECT_EQ(own->reply.data[ArtPollReplyMembers::STYLE], 1);
  EXPECT_EQ(own->connection.sourceIp, kControllerIp);
  EXPECT_EQ(
      log.linesWith("ArtNet local device initialized with BindIndex 1 and IP: 10.0.0.1").size(),
      1u);
  EXPECT_EQ(log.linesWith("ArtPoll enabled with interval: 2900ms").size(), 1u);

  // First due one interval after start, then every interval; 22 bytes to the broadcast.
  advanceAndTick(kInterval - 1);
  EXPECT_TRUE(polls().empty());
  advanceAndTick(1);
  // The clock stood at exactly one interval, so this reaches the second due time and the list
  // holds two polls, not one.
  advanceAndTick(kInterval);
  EXPECT_EQ(polls(), (std::vector<IPv4>{kBroadcast, kBroadcast}));
  // Filled with zeros first, so every byte not set here must be zero in the sent packet as well.
  // The two 16-bit fields go out high byte first: 0x5D4E becomes 5D at offset 20 and 4E at 21.
  const std::vector<uint8_t> expected = [] {
    std::vector<uint8_t> poll(22, 0);
    artnet::writeArtNetHeader(poll, artnet::OP_POLL);
    poll[13] = 0xF0;
    artnet::writeBigEndian16(&poll[18], 0x7FF0);
    artnet::writeBigEndian16(&poll[20], 0x5D4E);
    return poll;
  }();
  EXPECT_EQ(rig->socket()->sent.front().data, expected);

  // Our own reply coming back from the broadcast domain makes no node.
  rig->receive(kControllerIp, own->reply);
  EXPECT_TRUE(rig->controller->nodeTable().getRemoteDevices().empty());
}

TEST_F(ControllerManagerTest, ConfigurationSwitchesPartsOff) {
  struct Case {
    const char* json;
    bool localRecord;
    size_t recurring;
    bool spacing;
    const char* logged;
  };
  for (const Case& c : {
           Case{R"({"protocols": {"artnet": {"enabled": false}}})", false, 0, true,
                "ArtNet is disabled by configuration."},
           Case{R"({"protocols": {"artnet": {"artpoll": {"enabled": false}}}})", true, 0, true,
                "ArtPoll disabled by configuration"},
           Case{R"({"protocols": {"artnet": {"min_packet_delay_per_ip_ms": 0}}})", true, 1, false,
                "ArtPoll enabled with interval"},
       }) {
    SCOPED_TRACE(c.json);
    // The old rig must go before the new log starts. Assigning in build() alone would construct
    // the new rig while the old one still existed, and lines from its teardown would land in this
    // case's log.
    rig.reset();
    mx::test::CapturedLogLines log;
    build(c.json);
    EXPECT_EQ(rig->controller->nodeTable().getLocalDevice()->reply == ArtPollReplyMembers::empty(),
              !c.localRecord);
    EXPECT_EQ(rig->controller->scheduler().recurringCount(), c.recurring);
    EXPECT_EQ(rig->controller->scheduler().spacingEnabled(), c.spacing);
    EXPECT_EQ(log.linesWith(c.logged).size(), 1u);
    // Received packets are handled whatever is switched off.
    reply(kNode);
    EXPECT_EQ(nodeState(kNode), util::DeviceInfoBase::Answering);
  }
}

TEST_F(ControllerManagerTest, ModesStartAndStopPollingExpiryAndTheSocket) {
  build(R"({"protocols": {"artnet": {"timeout_ms": 1000}}})");
  const int32_t firstPoll = rig->controller->recurringArtPollId();
  ASSERT_GE(firstPoll, 0);
  rig->controller->setMode(ProtocolMode::Active);
  EXPECT_EQ(rig->controller->recurringArtPollId(), firstPoll) << "the same mode changes nothing";

  // Passive: no ArtPoll, no expiry, but still listening.
  rig->controller->setMode(ProtocolMode::Passive);
  EXPECT_EQ(rig->controller->scheduler().recurringCount(), 0u);
  confirmedReply(kNode);
  // Ten intervals are 29 s, far past the 1 s time-out, yet neither this tick nor the direct call
  // below may change the node's state.
  advanceAndTick(10 * kInterval);
  EXPECT_TRUE(polls().empty());
  EXPECT_EQ(nodeState(kNode), util::DeviceInfoBase::Answering);
  rig->controller->removeTimeoutedDevices(rig->clock.micros);
  EXPECT_EQ(nodeState(kNode), util::DeviceInfoBase::Answering);

  // Active again: a new ArtPoll, first sent one interval after the switch; expiry resumes.
  rig->controller->setMode(ProtocolMode::Active);
  EXPECT_EQ(rig->controller->scheduler().recurringCount(), 1u);
  EXPECT_NE(rig->controller->recurringArtPollId(), firstPoll);
  // The node has been silent for more than 29 s, so the first tick in active mode marks it Silent,
  // one microsecond before the new poll is due.
  advanceAndTick(kInterval - 1);
  EXPECT_TRUE(polls().empty());
  EXPECT_EQ(nodeState(kNode), util::DeviceInfoBase::Silent);
  advanceAndTick(1);
  EXPECT_EQ(polls().size(), 1u);

  // Disabled: the socket of port 6454 closes; back to active it opens again.
  fakes::FakeUdpSocket* socket = rig->socket();
  rig->controller->setMode(ProtocolMode::Disabled);
  EXPECT_EQ(rig->sockets.findSocket(artnet::ARTNET_PORT), nullptr);
  EXPECT_FALSE(rig->controller->isOpen());
  EXPECT_EQ(rig->controller->scheduler().recurringCount(), 0u);
  // The destroyed check comes first, so isOpen is not read through a pointer to a socket that is
  // already gone.
  EXPECT_TRUE(rig->factory.wasDestroyed(socket) || !socket->isOpen);
  rig->controller->setMode(ProtocolMode::Active);
  EXPECT_NE(rig->sockets.findSocket(artnet::ARTNET_PORT), nullptr);
  EXPECT_TRUE(rig->controller->isOpen());
}

TEST_F(ControllerManagerTest, DisablingClosesPort6454OnlyWhenTheSocketIsTheEnginesOwn) {
  build("{}", /*open=*/false);
  // Takes the port before init() does. Both go through the same socket manager, so the engine
  // finds 6454 in use and stays closed.
  OVUdpSocket* foreign = rig->sockets.openUdpSocket(artnet::ARTNET_PORT);
  ASSERT_NE(foreign, nullptr);
  rig->controller->init();
  EXPECT_FALSE(rig->controller->isOpen()) << "the port was taken";
  rig->controller->setMode(ProtocolMode::Disabled);
  EXPECT_EQ(rig->sockets.findSocket(artnet::ARTNET_PORT), foreign);
}

TEST_F(ControllerManagerTest, DetachingTheUnifiedModelDropsTheBridgeAndReattachingReopens) {
  build();
  ASSERT_TRUE(rig->controller->hasUnifiedDeviceHelper());
  rig->controller->setUnifiedDeviceManager(nullptr);
  EXPECT_FALSE(rig->controller->hasUnifiedDeviceHelper());
  EXPECT_FALSE(rig->controller->isOpen());
  // The rig passes the datagram straight to handleDatagram(), so it arrives although the engine's
  // socket is closed. What is missing is the way into the unified model.
  reply(kNode);
  EXPECT_EQ(rig->unified.deviceCount(), 0u) << "no bridge, no unified device";

  rig->controller->init();
  rig->controller->setUnifiedDeviceManager(&rig->unified);
  EXPECT_TRUE(rig->controller->hasUnifiedDeviceHelper());
  EXPECT_TRUE(rig->controller->isOpen());
  reply(kNode);
  EXPECT_EQ(rig->unified.deviceCount(), 1u);
}

// Datagrams reach the dispatcher only from where the engine listens.
TEST(ArtNetSourceFilter, DatagramsComeFromEnabledLinksOrTheirSubnets) {
  ControlledLinks links;
  OVX86NetworkLink& lan = links.addLink("lan", IPv4::fromOctets(10, 0, 0, 1), kMask24);
  OVX86NetworkLink& other = links.addLink("other", IPv4::fromOctets(192, 168, 1, 1), kMask24);
  struct Case {
    const char* name;
    OVNetworkLinkInterface* arrivedOn;
    std::vector<OVNetworkLinkInterface*> disabled;
    bool passes;
  };
  for (const Case& c : {
           Case{"on an enabled link", &lan, {}, true},
           Case{"on a link disabled since", &lan, {&lan}, false},
           Case{"no link, inside an enabled subnet", nullptr, {&other}, true},
           Case{"no link, only a foreign subnet enabled", nullptr, {&lan}, false},
       }) {
    SCOPED_TRACE(c.name);
    links.enabled = {&lan, &other};
    for (OVNetworkLinkInterface* link : c.disabled) links.disable(link);
    ConnectionInfo connection;
    connection.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
    connection.link = c.arrivedOn;
    EXPECT_EQ(artnet::passesSourceFilter(connection, &links), c.passes);
  }
}

TEST(ArtNetSourceFilter, WithoutALinkManagerEveryDatagramPasses) {
  ASSERT_EQ(OVNetworkLinkManagerInterface::getInstance(), nullptr);
  ConnectionInfo connection;
  connection.sourceIp = IPv4::fromOctets(172, 16, 0, 9);
  EXPECT_TRUE(artnet::passesSourceFilter(connection, nullptr));
}

TEST_F(ControllerManagerTest, TheEngineDropsDatagramsTheFilterRefuses) {
  build();
  rig->links.disable(rig->link);
  reply(kNode);
  EXPECT_FALSE(nodeState(kNode).has_value());
  rig->links.enabled = {rig->link};
  reply(kNode);
  EXPECT_TRUE(nodeState(kNode).has_value());
}

// A socket may deliver the moment it opens (a replay's first datagram is due at once): the
// engine's handler is in place by then.
TEST_F(ControllerManagerTest, AReplyDeliveredWhileTheSocketOpensReachesTheEngine) {
  build("{}", /*open=*/false);
  // Used here as a hook into the opening of the socket: it delivers a reply in the middle of
  // init() and returns null, meaning no error, so the opening goes on.
  rig->factory.failOpen = [this](OVNetworkLinkInterface*) -> const char* {
    const auto bytes = pollReply({.ip = kNode, .shortName = "Node", .rdm = false});
    rig->factory.created.back()->receive(kNode, {bytes.data.begin(), bytes.data.end()});
    return nullptr;
  };
  rig->controller->init();
  ASSERT_NE(rig->socket(), nullptr);
  EXPECT_TRUE(nodeState(kNode).has_value());
}

TEST_F(ControllerManagerTest, TheEngineFaceNamesArtNetAndExpiresOnEveryTickUnlessPassive) {
  build(R"({"protocols": {"artnet": {"timeout_ms": 1000}}})");
  EXPECT_EQ(rig->controller->name(), "ArtNet");
  EXPECT_EQ(rig->controller->protocolIndex(), 0);
  EXPECT_EQ(rig->unified.getProtocolManager(UnifiedDevice::Protocol::ARTNET),
            rig->controller.get());
  // A single reply would not do: the node has to be heard again a confirmation span later to be
  // kept once it falls silent.
  confirmedReply(kNode);
  // The time-out of 1000 ms is 1'000'000 on this clock. At exactly that age the node still counts
  // as answering; one microsecond more makes it silent, so the comparison is strictly greater.
  advanceAndTick(1'000'000);
  EXPECT_EQ(nodeState(kNode), util::DeviceInfoBase::Answering) << "exactly the time-out";
  advanceAndTick(1);
  EXPECT_EQ(nodeState(kNode), util::DeviceInfoBase::Silent);
}

}  // namespace
