// The node table: replies, source-only nodes, time-outs, TOD traffic, ArtIpProgReply and the
// move of a record to a new address.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetScheduler.h"
#include "ArtNetTestPackets.h"
#include "CapturedLogLines.h"
#include "OVConfig.h"
#include "OVSocketManager.h"
#include "SocketLayerFakes.h"
#include "UnifiedDeviceManager.h"

namespace {

using namespace artnet_test;

constexpr int64_t kSecond = 1'000'000;
const IPv4 kTableNode = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kOther = IPv4::fromOctets(10, 0, 0, 6);
const IPv4 kTableOurs = IPv4::fromOctets(10, 0, 0, 1);

class NodeTableTest : public ::testing::Test {
 protected:
  NodeTableTest() {
    links.addLink("eth0", kTableOurs, IPv4::fromOctets(255, 255, 255, 0));
    scheduler = std::make_unique<ArtNetScheduler>([this] { return clock.micros; }, sockets, 15,
                                                  nullptr, &links);
    table = std::make_unique<ArtNetRemoteDeviceManager>(scheduler.get());
    table->setTimeInterface(&clock);
    sockets.openUdpSocket(artnet::ARTNET_PORT);
  }

  ArtNetConnectionInfo from(IPv4 source) const {
    ArtNetConnectionInfo connection;
    connection.sourceIp = source;
    connection.localIp = kTableOurs;
    connection.sourcePort = artnet::ARTNET_PORT;
    return connection;
  }
  void reply(const PollReplySpec& spec) {
    const ArtPollReplyMembers members = pollReply(spec);
    table->handleArtPollReply(&members, from(spec.ip));
  }
  // The OpCodes and bytes 21..23 (net, command, address) of what was queued, in due order.
  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    for (const auto& [due, packet] : scheduler->queuedPackets()) {
      const auto bytes = packet.bytes();
      char text[64];
      std::snprintf(text, sizeof text, "%04x n%d c%d a%d +%lldms", artnet::readOpCode(bytes),
                    bytes[21], bytes[22], bytes[23],
                    (long long)(int64_t(due) - clock.micros) / 1000);
      out.push_back(text);
    }
    return out;
  }

  ManualClock clock;
  fakes::FakeLinkManager links;
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  std::unique_ptr<ArtNetScheduler> scheduler;
  std::unique_ptr<ArtNetRemoteDeviceManager> table;
};

TEST_F(NodeTableTest, RepliesMakeOneRecordPerAddressWithEveryBindIndex) {
  mx::test::CapturedLogLines log;
  int seen = 0;
  table->setDeviceSeenCallback(
      [&](const ArtNetDeviceIdentifier&, ArtNetRemoteDeviceInfo&) { ++seen; });
  std::vector<std::string> listened;
  table->addArtPollReplyListener(
      [&](const ArtPollReplyMembers& r) { listened.push_back(r.shortName()); });
  reply({.ip = kTableNode, .shortName = "Gate", .bindIndex = 1, .rdm = false});
  reply({.ip = kTableNode, .shortName = "Gate", .bindIndex = 2, .rdm = false});
  ASSERT_EQ(table->getRemoteDevices().size(), 1u);
  ArtNetRemoteDeviceInfo* record = table->findDeviceByIp(kTableNode);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->bindIndexes.size(), 2u);
  EXPECT_EQ(record->shortNameText(), "Gate");
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(record->lastSeen, clock.micros);
  EXPECT_EQ(seen, 2) << "every accepted reply, not only the first";
  EXPECT_EQ(listened, (std::vector<std::string>{"Gate", "Gate"}));
  EXPECT_EQ(log.linesWith("ArtNet device discovered: 10.0.0.5 (Gate)").size(), 1u);
  EXPECT_TRUE(scheduler->queuedPackets().empty()) << "no RDM bind index, no TOD traffic";

  // Our own replies coming back from the broadcast domain are ignored.
  reply({.ip = kTableOurs});
  PollReplySpec reportsOurs{.ip = kOther};
  ArtPollReplyMembers members = pollReply(reportsOurs);
  members.setIp(kTableOurs);
  table->handleArtPollReply(&members, from(kOther));
  EXPECT_EQ(table->getRemoteDevices().size(), 1u);
}

TEST_F(NodeTableTest, SilentNodesTimeOutOnceAndComeBackWithTheNextReply) {
  mx::test::CapturedLogLines log;
  // Answered polls across a whole time-out: a node that was really there.
  reply({.ip = kTableNode, .shortName = "Gate", .rdm = false});
  clock.micros += table->confirmSpanMicros();
  reply({.ip = kTableNode, .shortName = "Gate", .rdm = false});
  table->checkDevicesForTimeouts(clock.micros + 16 * kSecond);
  EXPECT_EQ(table->findDeviceByIp(kTableNode)->state, util::DeviceInfoBase::Answering);
  table->checkDevicesForTimeouts(clock.micros + 16 * kSecond + 1);
  table->checkDevicesForTimeouts(clock.micros + 20 * kSecond);
  EXPECT_EQ(table->findDeviceByIp(kTableNode)->state, util::DeviceInfoBase::Silent);
  EXPECT_EQ(log.linesWith("ArtNet device 10.0.0.5 (Gate) timed out").size(), 1u);
  clock.micros += 20 * kSecond;
  reply({.ip = kTableNode, .shortName = "Gate", .rdm = false});
  EXPECT_EQ(table->findDeviceByIp(kTableNode)->state, util::DeviceInfoBase::Answering);
}

// The confirmation span is the configured time-out (at least a second), also after the
// configuration is loaded again while a source streams.
TEST_F(NodeTableTest, TheConfirmationSpanFollowsTheConfigurationLoadedLast) {
  OVConfig config;
  auto configured = std::make_unique<ArtNetRemoteDeviceManager>(scheduler.get(), &config);
  configured->setTimeInterface(&clock);
  const std::string path = ::testing::TempDir() + "node-table-config.json";
  auto load = [&](const std::string& text) {
    std::ofstream(path) << text;
    std::ostringstream out;
    ASSERT_TRUE(config.loadFromFile(path, out)) << out.str();
  };
  EXPECT_EQ(configured->confirmSpanMicros(), 16 * kSecond) << "the default";
  const struct {
    const char* document;
    int64_t span;
  } cases[] = {
      {R"({"protocols": {"artnet": {"timeout_ms": 4000}}})", 4 * kSecond},
      {R"({"protocols": {"artnet": {"timeout_ms": 300}}})", 1 * kSecond},
      {R"({"protocols": {"artnet": {"timeout_ms": 30000}}})", 30 * kSecond},
      {"{}", 16 * kSecond},
  };
  uint8_t last = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    load(c.document);
    EXPECT_EQ(configured->confirmSpanMicros(), c.span);
    // A source first heard now is confirmed by a datagram one span later, not before.
    const IPv4 source = IPv4::fromOctets(10, 0, 0, ++last);
    const int64_t first = clock.micros;
    configured->observeSourceOnlyArtNetDevice(source, from(source), "no poll reply");
    clock.micros = first + c.span - 1;
    configured->observeSourceOnlyArtNetDevice(source, from(source), "no poll reply");
    ASSERT_NE(configured->findDeviceByIp(source), nullptr);
    EXPECT_TRUE(configured->findDeviceByIp(source)->unconfirmed);
    clock.micros = first + c.span;
    configured->observeSourceOnlyArtNetDevice(source, from(source), "no poll reply");
    EXPECT_FALSE(configured->findDeviceByIp(source)->unconfirmed);
    clock.micros += kSecond;
  }
  std::remove(path.c_str());
}

// Anyone can send ArtPollReplies (or ArtDmx) from any address: a node not heard across a whole
// time-out (once, or repeated for a few seconds as a flood does) is forgotten at its time-out,
// with the unified device it alone made; a node heard again a time-out later is kept as silent.
TEST_F(NodeTableTest, NodesNotHeardAcrossATimeOutAreForgottenWithTheirUnifiedDevices) {
  UnifiedDeviceManager unified;
  table->setUnifiedDeviceManager(&unified);
  table->setDeviceSeenCallback([&](const ArtNetDeviceIdentifier& id, ArtNetRemoteDeviceInfo& r) {
    if (unified.findByIp(id.ip) != nullptr) return;
    ASSERT_TRUE(unified.addDevice(UnifiedDevice(
        UnifiedDeviceId(UnifiedDeviceId::generateUuid(), id.ip, RdmUid{}, AcnCid{}))));
    unified.findByIp(id.ip)->addDevice(UnifiedDevice::Protocol::ARTNET, &r.info());
  });
  const IPv4 forged = IPv4::fromOctets(10, 0, 0, 99);
  const IPv4 dmxSource = IPv4::fromOctets(10, 0, 0, 98);
  const IPv4 repeated = IPv4::fromOctets(10, 0, 0, 97);
  const int64_t span = table->confirmSpanMicros();
  ASSERT_EQ(span, 16 * kSecond) << "the default Art-Net time-out";
  reply({.ip = forged, .rdm = false});
  reply({.ip = forged, .rdm = false});  // a burst is still one hearing
  table->observeSourceOnlyArtNetDevice(dmxSource, from(dmxSource), "no poll reply");
  const int64_t start = clock.micros;
  for (int64_t at = 0; at <= 5 * kSecond / 2; at += kSecond / 2) {
    clock.micros = start + at;
    reply({.ip = repeated, .rdm = false});
  }
  clock.micros = start;
  reply({.ip = kTableNode, .rdm = false});
  clock.micros += span;
  reply({.ip = kTableNode, .rdm = false});
  table->observeSourceOnlyArtNetDevice(kOther, from(kOther), "no poll reply");
  clock.micros += span;
  table->observeSourceOnlyArtNetDevice(kOther, from(kOther), "no poll reply");
  ASSERT_EQ(unified.deviceCount(), 5u);

  mx::test::CapturedLogLines log;
  table->checkDevicesForTimeouts(clock.micros + 17 * kSecond);
  EXPECT_EQ(table->findDeviceByIp(forged), nullptr);
  EXPECT_EQ(table->findDeviceByIp(repeated), nullptr) << "2.5 s of replies confirm nothing";
  EXPECT_EQ(table->findDeviceByIp(dmxSource), nullptr);
  ASSERT_NE(table->findDeviceByIp(kTableNode), nullptr);
  EXPECT_EQ(table->findDeviceByIp(kTableNode)->state, util::DeviceInfoBase::Silent);
  EXPECT_NE(table->findDeviceByIp(kOther), nullptr);
  EXPECT_EQ(unified.deviceCount(), 2u);
  EXPECT_EQ(unified.findByIp(forged), nullptr);
  EXPECT_EQ(log.linesWith("was not heard across a time-out and is forgotten").size(), 3u);
}

// The table holds as many nodes as the unified model holds devices; a full table is logged
// once per interval, with the count of refusals held back, and never grows.
TEST_F(NodeTableTest, AFullTableRefusesNewNodesAndSaysSoOncePerInterval) {
  int64_t monotonic = 0;
  table->setLogClock([&] { return monotonic; });
  mx::test::CapturedLogLines log;
  for (uint32_t i = 0; i < ArtNetRemoteDeviceManager::NODE_CAPACITY + 500; ++i) {
    reply({.ip = IPv4(IPv4::fromOctets(10, 1, 0, 0).value() + i), .rdm = false});
    table->observeSourceOnlyArtNetDevice(IPv4(IPv4::fromOctets(10, 2, 0, 0).value() + i),
                                         from(kOther), "no poll reply");
  }
  EXPECT_EQ(table->getRemoteDevices().size(), ArtNetRemoteDeviceManager::NODE_CAPACITY);
  ASSERT_EQ(log.linesWith("Art-Net node table full").size(), 1u);
  EXPECT_EQ(log.linesWith("ArtNet device discovered").size() +
                log.linesWith("Source-only Art-Net device observed").size(),
            20u)
      << "one burst per interval";
  monotonic += LogRateLimiter::kDefaultIntervalNanos;
  reply({.ip = IPv4::fromOctets(10, 3, 0, 1), .rdm = false});
  const std::vector<std::string> full = log.linesWith("Art-Net node table full");
  ASSERT_EQ(full.size(), 2u);
  // 2 x 756 offers, 256 taken, the first refusal written.
  EXPECT_NE(full[1].find("(1255 similar warnings suppressed)"), std::string::npos) << full[1];
}

// A forger who keeps a flood going past the confirmation span fills the table with confirmed
// nodes. While they answer, newcomers are refused; once the flood stops and they time out, a
// real node takes the place of the one silent longest, with its unified device.
TEST_F(NodeTableTest, AFloodKeptUpPastConfirmationLeavesRoomForARealNodeOnceItTimesOut) {
  UnifiedDeviceManager unified;
  table->setUnifiedDeviceManager(&unified);
  table->setDeviceSeenCallback([&](const ArtNetDeviceIdentifier& id, ArtNetRemoteDeviceInfo& r) {
    if (unified.findByIp(id.ip) != nullptr) return;
    if (!unified.addDevice(UnifiedDevice(
            UnifiedDeviceId(UnifiedDeviceId::generateUuid(), id.ip, RdmUid{}, AcnCid{}))))
      return;
    unified.findByIp(id.ip)->addDevice(UnifiedDevice::Protocol::ARTNET, &r.info());
  });
  int64_t monotonic = 0;
  table->setLogClock([&] { return monotonic; });
  const size_t capacity = ArtNetRemoteDeviceManager::NODE_CAPACITY;
  const auto forgedIp = [](uint32_t i) { return IPv4(IPv4::fromOctets(10, 9, 0, 0).value() + i); };
  const IPv4 real = IPv4::fromOctets(10, 0, 0, 50);
  const IPv4 late = IPv4::fromOctets(10, 0, 0, 51);
  const int64_t span = table->confirmSpanMicros();
  const int64_t start = clock.micros;
  for (const int64_t round : {int64_t(0), span}) {
    for (uint32_t i = 0; i < capacity + 50; ++i) {
      clock.micros = start + round + i;  // forged node 0 is the one silent longest
      reply({.ip = forgedIp(i), .rdm = false});
    }
  }
  ASSERT_EQ(table->getRemoteDevices().size(), capacity);
  ASSERT_FALSE(table->findDeviceByIp(forgedIp(0))->unconfirmed);
  ASSERT_EQ(unified.deviceCount(), capacity);

  monotonic += LogRateLimiter::kDefaultIntervalNanos;
  mx::test::CapturedLogLines log;
  reply({.ip = real, .rdm = false});
  EXPECT_EQ(table->findDeviceByIp(real), nullptr) << "the forged nodes still answer";
  EXPECT_EQ(table->getRemoteDevices().size(), capacity);

  // The flood stops; the nodes time out and stay, silent, as timed-out nodes do.
  const int64_t stopped = clock.micros;
  clock.micros = stopped + span + 1;
  table->checkDevicesForTimeouts(clock.micros);
  EXPECT_EQ(table->getRemoteDevices().size(), capacity);
  EXPECT_EQ(table->findDeviceByIp(forgedIp(0))->state, util::DeviceInfoBase::Silent);

  // A node still answering is never the one pushed out.
  reply({.ip = forgedIp(1), .rdm = false});
  reply({.ip = real, .rdm = false});
  ASSERT_NE(table->findDeviceByIp(real), nullptr);
  EXPECT_EQ(table->findDeviceByIp(forgedIp(0)), nullptr);
  EXPECT_NE(table->findDeviceByIp(forgedIp(1)), nullptr);
  EXPECT_EQ(unified.findByIp(forgedIp(0)), nullptr) << "its unified device went with it";
  ASSERT_NE(unified.findByIp(real), nullptr);
  EXPECT_EQ(unified.findByIp(real)->getDeviceInfo(UnifiedDevice::Protocol::ARTNET),
            &table->findDeviceByIp(real)->info());
  EXPECT_EQ(table->getRemoteDevices().size(), capacity);
  EXPECT_EQ(unified.deviceCount(), capacity);
  clock.micros += span;
  reply({.ip = real, .rdm = false});
  EXPECT_FALSE(table->findDeviceByIp(real)->unconfirmed);

  // Every newcomer takes one place; the records say so once per interval.
  reply({.ip = late, .rdm = false});
  EXPECT_NE(table->findDeviceByIp(late), nullptr);
  EXPECT_EQ(table->findDeviceByIp(forgedIp(2)), nullptr);
  EXPECT_NE(table->findDeviceByIp(forgedIp(1)), nullptr);
  EXPECT_EQ(log.linesWith("removed to make room").size(), 1u);
  EXPECT_EQ(log.linesWith("Art-Net node table full (").size(), 1u) << "the refusal only";
}

TEST_F(NodeTableTest, TodRequestFirstThenTodControlsAndBothRepeatOnlyAfterTheirIntervals) {
  // One request per net with the addresses in port order, then flush and incremental-on for
  // every (net, address) pair, all spaced 15 ms apart for the node.
  reply({.ip = kTableNode, .bindIndex = 1, .numPorts = 2, .net = 0, .subNet = 1, .swOut = {1, 2}});
  ASSERT_EQ(queued(), (std::vector<std::string>{"8000 n0 c0 a2 +0ms"}));
  EXPECT_EQ(scheduler->queuedPackets()[0].second.bytes()[24], 0x11);
  EXPECT_EQ(scheduler->queuedPackets()[0].second.bytes()[25], 0x12);
  reply({.ip = kTableNode, .bindIndex = 2, .numPorts = 2, .net = 3, .subNet = 1, .swOut = {1, 4}});
  EXPECT_EQ(queued(),
            (std::vector<std::string>{
                "8000 n0 c0 a2 +0ms", "8200 n0 c1 a17 +15ms", "8200 n0 c3 a17 +30ms",
                "8200 n0 c1 a18 +45ms", "8200 n0 c3 a18 +60ms", "8200 n3 c1 a17 +75ms",
                "8200 n3 c3 a17 +90ms", "8200 n3 c1 a20 +105ms", "8200 n3 c3 a20 +120ms"}))
      << "the second reply already sends ArtTodControl: the last one was never";

  clock.micros += 10 * kSecond;
  scheduler->tick();
  reply({.ip = kTableNode, .bindIndex = 1, .numPorts = 2, .net = 0, .subNet = 1, .swOut = {1, 2}});
  EXPECT_TRUE(queued().empty()) << "within 30 s of the request and 180 s of the controls";
  clock.micros += 21 * kSecond;
  reply({.ip = kTableNode, .bindIndex = 1, .numPorts = 2, .net = 0, .subNet = 1, .swOut = {1, 2}});
  EXPECT_EQ(queued(), (std::vector<std::string>{"8000 n0 c0 a2 +0ms", "8000 n3 c0 a2 +15ms"}));
}

TEST_F(NodeTableTest, NodesWithoutRdmOrWithAnInvalidPortCountGetNoTodPackets) {
  mx::test::CapturedLogLines log;
  reply({.ip = kTableNode, .rdm = false});
  reply({.ip = kOther, .numPorts = 0});
  reply({.ip = IPv4::fromOctets(10, 0, 0, 7), .numPorts = 5});
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(log.linesWith("Refusing to send ArtTodRequest to Device with Number of ports outside "
                          "of spec: ")
                .size(),
            2u);
}

TEST_F(NodeTableTest, ArtDmxSourcesBecomeSourceOnlyNodesUntilTheyAnswerAPoll) {
  mx::test::CapturedLogLines log;
  int seen = 0;
  table->setDeviceSeenCallback(
      [&](const ArtNetDeviceIdentifier&, ArtNetRemoteDeviceInfo&) { ++seen; });
  table->observeSourceOnlyArtNetDevice(kTableNode, from(kTableNode), "no poll reply");
  table->observeSourceOnlyArtNetDevice(IPv4(), from(IPv4()), "zero");
  table->observeSourceOnlyArtNetDevice(kTableOurs, from(kTableOurs), "ours");
  table->observeSourceOnlyArtNetDevice(IPv4::fromOctets(127, 0, 0, 1), from(kTableNode),
                                       "loopback");
  ASSERT_EQ(table->getRemoteDevices().size(), 1u);
  ArtNetRemoteDeviceInfo* record = table->findDeviceByIp(kTableNode);
  EXPECT_TRUE(record->sourceOnly);
  EXPECT_EQ(record->sourceOnlyReason, "no poll reply");
  EXPECT_EQ(record->state, util::DeviceInfoBase::Silent);
  EXPECT_EQ(record->shortNameText(), "Art-Net Source");
  EXPECT_EQ(record->longNameText(), "Art-Net Source");
  EXPECT_EQ(record->estaManufacturer, 0);
  EXPECT_TRUE(record->defaultResponderUid.isZero());
  EXPECT_EQ(record->style, artnet::STYLE_CONTROLLER);
  EXPECT_EQ(log.linesWith("Source-only Art-Net device observed: 10.0.0.5").size(), 1u);

  reply({.ip = kTableNode, .shortName = "Desk", .rdm = false});
  EXPECT_FALSE(record->sourceOnly);
  EXPECT_TRUE(record->sourceOnlyReason.empty());
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(record->shortNameText(), "Desk");
  table->observeSourceOnlyArtNetDevice(kTableNode, from(kTableNode), "again");
  EXPECT_EQ(record->shortNameText(), "Desk") << "an answering node stays as it is";
  EXPECT_EQ(seen, 2);
}

// A show sends thousands of ArtDmx a second from one source: every datagram is a hearing, but
// the unified model is told only when the source appears, when something about it changes,
// when it is confirmed, and once a second while it streams.
TEST_F(NodeTableTest, AStreamingSourceOnlyNodeReachesTheUnifiedModelWhenSomethingChanges) {
  int seen = 0;
  table->setDeviceSeenCallback(
      [&](const ArtNetDeviceIdentifier&, ArtNetRemoteDeviceInfo&) { ++seen; });
  const int64_t start = clock.micros;
  auto observe = [&](int64_t at, const ArtNetConnectionInfo& connection, const char* reason) {
    clock.micros = start + at;
    table->observeSourceOnlyArtNetDevice(kTableNode, connection, reason);
  };
  ArtNetConnectionInfo moved = from(kTableNode);
  moved.sourcePort = 6455;
  for (int64_t at = 0; at < 100'000; at += 1'000) observe(at, from(kTableNode), "no poll reply");
  ArtNetRemoteDeviceInfo* record = table->findDeviceByIp(kTableNode);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(record->lastSeen, start + 99'000);
  EXPECT_TRUE(record->unconfirmed);

  struct Step {
    int64_t at;
    bool moved;
    const char* reason;
    int seen;
  };
  // Confirmed when heard across a whole time-out after the first datagram.
  const int64_t span = table->confirmSpanMicros();
  ASSERT_GE(span, 3'000'000);
  for (const Step& step : std::vector<Step>{
           {900'000, true, "no poll reply", 2},            // another source port
           {950'000, true, "no poll reply", 2},            // the same again
           {1'899'999, true, "no poll reply", 2},          //
           {1'900'000, true, "no poll reply", 3},          // a second since the last refresh
           {span - 500'000, true, "no poll reply", 4},     // and again
           {span - 1, true, "no poll reply", 4},           //
           {span, true, "no poll reply", 5},               // confirmed
           {span + 100'000, true, "another reason", 6},    // a new reason
           {span + 1'099'999, true, "another reason", 6},  //
           {span + 1'100'000, true, "another reason", 7},  // a second since the last refresh
       }) {
    SCOPED_TRACE(step.at);
    observe(step.at, step.moved ? moved : from(kTableNode), step.reason);
    EXPECT_EQ(seen, step.seen);
    EXPECT_EQ(record->lastSeen, start + step.at);
  }
  EXPECT_FALSE(record->unconfirmed);
  EXPECT_EQ(record->connection().sourcePort, 6455);
  EXPECT_EQ(record->sourceOnlyReason, "another reason");
}

TEST_F(NodeTableTest, ShuttingDownOrWithoutAClockTheIntakeDoesNothing) {
  std::atomic<bool> shutdown{true};
  table->setShutdownFlag(&shutdown);
  reply({.ip = kTableNode});
  table->observeSourceOnlyArtNetDevice(kTableNode, from(kTableNode), "x");
  EXPECT_TRUE(table->getRemoteDevices().empty());
  shutdown = false;
  mx::test::CapturedLogLines log;
  ArtNetRemoteDeviceManager unclocked(scheduler.get());
  const ArtPollReplyMembers members = pollReply({.ip = kTableNode});
  unclocked.handleArtPollReply(&members, from(kTableNode));
  EXPECT_TRUE(unclocked.getRemoteDevices().empty());
  EXPECT_EQ(log.linesWith("Called handleArtPollReply while timeInterface is nullptr").size(), 1u);
}

// ArtIpProgReply: the listeners hear every reply; only a reply to our own ArtIpProg moves
// the record, which keeps its address so that pointers into the table stay valid.
TEST_F(NodeTableTest, IpProgRepliesMoveOnlyAskedNodesAndReKeyTheRecordInPlace) {
  mx::test::CapturedLogLines log;
  const IPv4 moved = IPv4::fromOctets(10, 0, 0, 50);
  const IPv4 mask = IPv4::fromOctets(255, 255, 0, 0);
  const IPv4 gateway = IPv4::fromOctets(10, 0, 0, 254);
  std::vector<std::pair<IPv4, IPv4>> changes;
  table->setIpChangedCallback([&](IPv4 a, IPv4 b) { changes.emplace_back(a, b); });
  std::vector<IPv4> heard;
  table->addArtIpProgReplyListener(
      [&](std::span<const uint8_t>, IPv4 source) { heard.push_back(source); });
  reply({.ip = kTableNode, .rdm = false});
  ArtNetRemoteDeviceInfo* record = table->findDeviceByIp(kTableNode);

  // Unsolicited: logged, heard, nothing moves.
  table->handleArtIpProgReply(ipProgReply(moved, mask, gateway, true), from(kTableNode));
  EXPECT_EQ(table->findDeviceByIp(kTableNode), record);
  EXPECT_EQ(table->findDeviceByIp(moved), nullptr);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(log.linesWith("Ignoring ArtIpProgReply from 10.0.0.5 for 10.0.0.50").size(), 1u);

  // The same address reports only new settings: applied without an ArtIpProg of ours.
  table->handleArtIpProgReply(ipProgReply(kTableNode, mask, gateway, true), from(kTableNode));
  EXPECT_EQ(record->network.mask, mask);
  EXPECT_TRUE(record->network.dhcp);
  EXPECT_EQ(record->network.broadcast, IPv4::fromOctets(10, 0, 255, 255));

  // Asked, but long ago.
  table->noteIpProgSent(kTableNode);
  clock.micros += ArtNetRemoteDeviceManager::IP_PROG_REPLY_WINDOW_MICROS + 1;
  table->handleArtIpProgReply(ipProgReply(moved, mask, gateway, false), from(kTableNode));
  EXPECT_EQ(table->findDeviceByIp(moved), nullptr);

  // Asked just now: the record moves in place and takes the new values.
  table->noteIpProgSent(kTableNode);
  table->handleArtIpProgReply(ipProgReply(moved, mask, gateway, false), from(kTableNode));
  EXPECT_EQ(table->findDeviceByIp(kTableNode), nullptr);
  EXPECT_EQ(table->findDeviceByIp(moved), record) << "same record, same address";
  EXPECT_EQ(record->network.ip, moved);
  EXPECT_EQ(record->network.gateway, gateway);
  EXPECT_FALSE(record->network.dhcp);
  EXPECT_EQ(changes, (std::vector<std::pair<IPv4, IPv4>>{{kTableNode, moved}}));

  // A reply from an unknown node is only logged and heard.
  table->handleArtIpProgReply(ipProgReply(kOther, mask, gateway, false), from(kOther));
  EXPECT_EQ(log.linesWith("Received ArtIpProgReply for 10.0.0.6 but no matching remote device "
                          "exists")
                .size(),
            1u);
  EXPECT_EQ(heard, (std::vector<IPv4>{kTableNode, kTableNode, kTableNode, kTableNode, kOther}));
  EXPECT_EQ(log.linesWith("ArtIpProgReply received from 10.0.0.50, subnet: 255.255.0.0, gateway: "
                          "10.0.0.254, DHCP: disabled")
                .size(),
            2u);
}

// A record already stored at the new address is detached from its unified device before it
// is erased, so no unified device is left pointing into the table.
TEST_F(NodeTableTest, ChangeIpDetachesTheRecordItReplaces) {
  UnifiedDeviceManager unified;
  table->setUnifiedDeviceManager(&unified);
  reply({.ip = kTableNode, .rdm = false});
  reply({.ip = kOther, .rdm = false});
  ArtNetRemoteDeviceInfo* replaced = table->findDeviceByIp(kOther);
  ArtNetRemoteDeviceInfo* movedRecord = table->findDeviceByIp(kTableNode);
  UnifiedDevice device;
  device.setIp(kOther);
  device.addDevice(UnifiedDevice::Protocol::ARTNET, replaced);
  ASSERT_TRUE(unified.addDevice(device));
  ASSERT_TRUE(table->changeIp(kTableNode, kOther));
  EXPECT_EQ(table->getRemoteDevices().size(), 1u);
  EXPECT_EQ(table->findDeviceByIp(kOther), movedRecord);
  unified.forEachDevice([&](UnifiedDevice& stored) {
    EXPECT_EQ(stored.getDeviceInfo(UnifiedDevice::Protocol::ARTNET), nullptr);
    return true;
  });
  mx::test::CapturedLogLines log;
  EXPECT_FALSE(table->changeIp(kTableNode, kOther));
  EXPECT_EQ(log.linesWith("Could not update ArtNet device IP from 10.0.0.5 to 10.0.0.6: old "
                          "device not found")
                .size(),
            1u);
}
}  // namespace
