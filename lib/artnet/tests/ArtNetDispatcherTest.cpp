// The controller's Art-Net intake: length rules of every OpCode, what each handler passes on,
// ArtPoll answers, and random datagrams through the whole dispatch path.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetControllerHandlers.h"
#include "ArtNetDispatcher.h"
#include "ArtNetInput.h"
#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetScheduler.h"
#include "ArtNetTestPackets.h"
#include "ArtPollHandler.h"
#include "CapturedLogLines.h"
#include "CountingStatistics.h"
#include "ExternalControllerTracker.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"
#include "SacnFixtures.h"
#include "SacnMulticastRegistry.h"
#include "SocketLayerFakes.h"
#include "UniverseInputTable.h"
#include "UniverseManager.h"

namespace {

using namespace artnet_test;

constexpr int64_t kSecondNanos = 1'000'000'000;
const IPv4 kOurs = IPv4::fromOctets(10, 0, 0, 1);
const IPv4 kDispatchedNode = IPv4::fromOctets(10, 0, 0, 5);

// The controller's hooks, with the RDM answers kept for the test.
class RecordingDeviceInfoManager : public OVControllerArtNetDeviceInfoManager {
 public:
  // Keeps a copy of the bytes, since a span does not own them. Recording comes before the call to
  // the base, so an answer the base then ignores, such as one from our own address, is kept here
  // too.
  void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress address,
                          OVNetworkLinkInterface* link) override {
    rdmAnswers.emplace_back(rdm.begin(), rdm.end());
    rdmAddresses.push_back(address);
    OVControllerArtNetDeviceInfoManager::rdmCommandReceived(rdm, source, address, link);
  }
  std::vector<std::vector<uint8_t>> rdmAnswers;
  std::vector<ArtNetUniverseAddress> rdmAddresses;
};

class ArtNetDispatcherTest : public ::testing::Test {
 protected:
  ArtNetDispatcherTest() {
    link = &links.addLink("eth0", kOurs, IPv4::fromOctets(255, 255, 255, 0));
    sockets.openUdpSocket(artnet::ARTNET_PORT);
    nodes.setTimeInterface(&clock);
    manager.setRemoteDeviceManager(&nodes);
    // One port means one bind index, so each answered ArtPoll queues a single reply; the ArtPoll
    // test counts on that.
    manager.getLocalDevice()->addPort(ArtNetOutputPort(), 1);
    manager.getLocalDevice()->network.broadcast = IPv4::fromOctets(10, 0, 0, 255);
    memberships.setSocket(&sacnSocket);
    for (ArtNetHandler* handler : std::initializer_list<ArtNetHandler*>{
             &pollHandler, &replyHandler, &rdmHandler, &todRequestHandler, &todDataHandler,
             &ipProgReplyHandler})
      handler->setStatisticsReporter(&statistics);
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor. The tap makes Port-Address 0x0001 the one whose ArtDmx frames the tests can
    // see.
    EXPECT_TRUE(inputs.addUniverseTap({UniverseAddress::ArtNetInputKind, 0, 0x0001}, &tap));
  }

  ConnectionInfo from(IPv4 source) const {
    ConnectionInfo connection;
    connection.sourceIp = source;
    connection.localIp = kOurs;
    connection.link = link;
    connection.destinationIp = kOurs;
    return connection;
  }
  void deliver(const std::vector<uint8_t>& bytes, IPv4 source = kDispatchedNode) {
    dispatcher.handleBuffer(bytes.data(), bytes.size(), from(source));
  }
  std::vector<std::pair<uint64_t, ArtNetScheduler::ScheduledPacket>> queued() const {
    return scheduler.queuedPackets();
  }

  // Two separate times: this clock counts microseconds and drives the scheduler and the node
  // table, while monotonic counts nanoseconds and feeds the tracker, the observed universes and
  // the log limits. A test must move the one its rule depends on.
  ManualClock clock;
  int64_t monotonic = 500 * kSecondNanos;
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* link = nullptr;
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  ArtNetScheduler scheduler{[this] { return clock.micros; }, sockets, 15, nullptr, &links};
  // Members are built in the order of declaration. The scheduler must precede the node table that
  // points to it, and the node table the handlers; the dispatcher comes after the handlers and the
  // manager it refers to.
  ArtNetRemoteDeviceManager nodes{&scheduler};
  RecordingDeviceInfoManager manager;
  CountingStatistics statistics;
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed{[this] { return monotonic; }};
  ArtPollHandler pollHandler{&tracker, [this] { return monotonic; }};
  ArtPollReplyHandler replyHandler{&nodes};
  ArtDiagDataHandler diagHandler;
  ArtDmxHandler dmxHandler{&observed, &tracker, [this] { return monotonic; }};
  ArtSyncHandler syncHandler;
  ArtTodRequestHandler todRequestHandler{&nodes};
  ArtTodDataHandler todDataHandler{&nodes};
  ArtTodControlHandler todControlHandler{&nodes};
  ArtRdmHandler rdmHandler;
  ArtIpProgReplyHandler ipProgReplyHandler{&nodes};
  ArtNetDispatcher<10> dispatcher{
      {&todDataHandler, &pollHandler, &replyHandler, &diagHandler, &dmxHandler, &syncHandler,
       &todRequestHandler, &todControlHandler, &rdmHandler, &ipProgReplyHandler},
      manager,
      &scheduler};
  UniverseManager universes{[this] { return clock.micros; }};
  fakes::FakeUdpSocket sacnSocket;
  SacnMulticastRegistry memberships;
  UniverseInputTable inputs{&memberships};
  sacn_test::RecordingNode tap;
};

// Each field is written when the packet is long enough to hold it, so the helper can also make
// headers cut short. A whole packet needs 25 + messageLength bytes: 24 of header, then the message
// without its start code but with two checksum bytes, so 30 needs 55.
std::vector<uint8_t> artRdm(uint8_t messageLength, size_t length) {
  std::vector<uint8_t> packet = header(artnet::OP_RDM, length);
  if (length > 21) packet[21] = 0x02;
  if (length > 23) packet[23] = 0x31;
  if (length > 24) packet[24] = 0x01;
  if (length > 25) packet[25] = messageLength;
  return packet;
}

// A packet needs 28 bytes plus 6 for each UID: 3 UIDs need 46, 85 need 538, 200 need 1228. The
// length is free, so it can contradict the count on purpose.
std::vector<uint8_t> todDataOfLength(uint8_t uidCount, size_t length) {
  std::vector<uint8_t> packet = header(artnet::OP_TOD_DATA, length);
  if (length > 27) packet[27] = uidCount;
  if (length > 25) artnet::writeBigEndian16(&packet[24], uidCount);
  return packet;
}

// Every OpCode's length rule: what reaches the handler's context and what is logged.
TEST_F(ArtNetDispatcherTest, LengthRulesOfEveryOpCode) {
  // reached is called after the datagram was delivered, so it reads the state the handler left
  // behind.
  struct Row {
    const char* name;
    std::vector<uint8_t> datagram;
    std::function<bool()> reached;
    const char* logged;  // null: no warning at all
  };
  const auto replyOf = [](size_t length) {
    const ArtPollReplyMembers members = pollReply({.ip = kDispatchedNode, .rdm = false});
    std::vector<uint8_t> bytes(members.data.begin(), members.data.end());
    // A smaller length cuts the real reply, a larger one appends 0xEE: 300 bytes carry 61 extra
    // ones that must cause no warning.
    bytes.resize(length, 0xEE);
    return bytes;
  };
  const auto hasNode = [this] { return nodes.findDeviceByIp(kDispatchedNode) != nullptr; };
  const auto rdmCount = [this](size_t n) {
    return [this, n] { return manager.rdmAnswers.size() == n; };
  };
  const auto routes = [this](size_t n) {
    return [this, n] {
      size_t count = 0;
      // The comma expression counts the entry and returns true, which keeps the walk going to the
      // next one.
      nodes.forEachTodEntry([&](const RdmUid&, const ArtNetTodEntry&) { return ++count, true; });
      return count == n;
    };
  };
  std::vector<uint8_t> unknown = header(0x1234, 10);
  unknown[8] = 0x34;
  unknown[9] = 0x12;
  std::vector<uint8_t> tod85 = todDataOfLength(85, 538);
  // Sets the last byte of each UID to make them distinct; UIDs of zeros alone would be one and the
  // same entry. The last one ends at 28 + 6 * 84 + 5 = 537, the final byte of the packet.
  for (size_t i = 0; i < 85; ++i) tod85[28 + 6 * i + 5] = uint8_t(i + 1);
  // Art-Net 4's largest: 200 UIDs in 1228 bytes.
  std::vector<uint8_t> tod200 = todDataOfLength(200, 1228);
  for (size_t i = 0; i < 200; ++i) tod200[28 + 6 * i + 5] = uint8_t(i + 1);
  const std::vector<Row> rows = {
      {"9 bytes", std::vector<uint8_t>(unknown.begin(), unknown.begin() + 9), [] { return true; },
       nullptr},
      {"unknown OpCode", unknown, [] { return true; },
       "ArtNetDispatcher::handle: OpCode not found for src=10.0.0.5 dst=10.0.0.1 opCode=4660 "
       "(0x34 12)"},
      {"ArtPollReply of 200 bytes", replyOf(200), hasNode,
       "Truncated ArtPollReply from src=10.0.0.5 len=200 expected>=239"},
      {"ArtPollReply of 300 bytes", replyOf(300), hasNode, nullptr},
      {"ArtRdm of 25 bytes", artRdm(24, 25), rdmCount(0),
       "Truncated ArtRdm from src=10.0.0.5 len=25 expected>=26"},
      {"ArtRdm shorter than its message length", artRdm(30, 54), rdmCount(0),
       "Truncated ArtRdm from src=10.0.0.5 len=54 expected>=55"},
      // Without a scheduler the hook cannot answer, and says so.
      {"ArtRdm with its whole message", artRdm(30, 55), rdmCount(1),
       "ArtRDM response skipped: no scheduler"},
      {"ArtRdm message length below 23", artRdm(22, 60), rdmCount(0), nullptr},
      {"ArtTodData of 27 bytes", todDataOfLength(0, 27), routes(0),
       "Invalid ArtTodData length from src=10.0.0.5 len=27"},
      {"ArtTodData of 1229 bytes", todDataOfLength(0, 1229), routes(0),
       "Invalid ArtTodData length from src=10.0.0.5 len=1229"},
      {"ArtTodData UidCount 201", todDataOfLength(201, 1228), routes(0),
       "Oversized ArtTodData from src=10.0.0.5 expected=1234 max=1228"},
      {"ArtTodData UidCount 86 in 538 bytes", todDataOfLength(86, 538), routes(0),
       "Truncated ArtTodData from src=10.0.0.5 len=538 expected>=544"},
      {"ArtTodData shorter than its UIDs", todDataOfLength(3, 40), routes(0),
       "Truncated ArtTodData from src=10.0.0.5 len=40 expected>=46"},
      {"ArtTodData of 85 UIDs in 538 bytes", tod85, routes(85), nullptr},
      {"ArtTodData of 200 UIDs in 1228 bytes", tod200, routes(200), nullptr},
      {"ArtTodData from a source that never answered ArtPoll", tod85, routes(0),
       "Ignoring ArtTodData from 10.0.0.5: not a node that answered ArtPoll"},
      {"ArtIpProgReply of 20 bytes", header(artnet::OP_IP_PROG_REPLY, 20), [] { return true; },
       "Truncated ArtIpProgReply from src=10.0.0.5 len=20 expected>=34"},
      {"ArtTodControl of 20 bytes", header(artnet::OP_TOD_CONTROL, 20), [] { return true; },
       nullptr},
      {"ArtTodRequest of 12 bytes", header(artnet::OP_TOD_REQUEST, 12), [] { return true; },
       nullptr},
  };
  // Both limiters read the test's time, so the loop can step past an interval instead of waiting
  // for it.
  dispatcher.setLogClock([this] { return monotonic; });
  nodes.setLogClock([this] { return monotonic; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this a node or route from an earlier row could decide this row's check.
    nodes.clearRemoteDevices();
    manager.rdmAnswers.clear();
    // Tables of devices are kept only for a node that answered ArtPoll.
    if (std::string(row.name).starts_with("ArtTodData of") && row.logged == nullptr)
      deliver(replyOf(239));
    // Each row's warning is the first of its kind in its interval.
    monotonic += LogRateLimiter::kDefaultIntervalNanos;
    std::vector<uint8_t> datagram = row.datagram;
    // Starts after the preparing ArtPollReply, so just the lines of the row's own datagram are
    // counted.
    mx::test::CapturedLogLines log;
    deliver(datagram);
    EXPECT_TRUE(row.reached());
    std::vector<std::string> warnings;
    for (const auto& record : log.records())
      if (record.severity != OVLogging::Severity::none &&
          int(record.severity) <= int(OVLogging::Severity::warning))
        warnings.push_back(record.message);
    if (row.logged == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Plain lines are the text itself; structured records carry it as their message.
      const std::string& got = warnings.front();
      if (got.starts_with("{"))
        EXPECT_NE(got.find(std::string("\"message\":\"") + row.logged + "\""), std::string::npos)
            << got;
      else
        EXPECT_EQ(got, row.logged);
    }
  }
  // A truncated reply reads its missing bytes as zero.
  deliver(replyOf(200));
  EXPECT_EQ(nodes.findDeviceByIp(kDispatchedNode)->bindIndexes.begin()->second.data[220], 0);
  // From the row with the whole message, the last one that was recorded: byte 21 gives the high
  // part 0x02 and byte 23 the low part 0x31.
  EXPECT_EQ(manager.rdmAddresses.back(), ArtNetUniverseAddress(0x0231));
}

// A flood of bad datagrams (any source, any rate) writes one record per kind and interval;
// the next record says how many were held back.
TEST_F(ArtNetDispatcherTest, FloodsOfBadDatagramsAreLoggedOncePerKindAndInterval) {
  dispatcher.setLogClock([this] { return monotonic; });
  nodes.setLogClock([this] { return monotonic; });
  std::vector<uint8_t> unknown = header(0x1234, 10);
  unknown[8] = 0x34;
  unknown[9] = 0x12;
  // Six datagrams but five limits: the two ArtTodData length faults share one. The last has a
  // correct length, 28 + 6 = 34, and is refused because its source never answered ArtPoll.
  const std::vector<std::vector<uint8_t>> kinds = {unknown,
                                                   todDataOfLength(0, 27),
                                                   todDataOfLength(3, 40),
                                                   artRdm(30, 54),
                                                   header(artnet::OP_IP_PROG_REPLY, 20),
                                                   todDataOfLength(1, 34)};
  mx::test::CapturedLogLines log;
  const auto warnings = [&] {
    size_t count = 0;
    for (const auto& record : log.records())
      if (record.severity == OVLogging::Severity::warning) ++count;
    return count;
  };
  // Every round has another source address while the time stands still, which shows that the limit
  // is not kept per source.
  for (int i = 0; i < 2000; ++i)
    for (const auto& datagram : kinds)
      deliver(datagram, IPv4(IPv4::fromOctets(10, 7, 0, 0).value() + uint32_t(i)));
  // Unknown OpCode, ArtTodData length (two kinds, one handler), ArtRdm, ArtIpProgReply, and
  // ArtTodData from a source that never answered ArtPoll.
  EXPECT_EQ(warnings(), 5u);
  monotonic += LogRateLimiter::kDefaultIntervalNanos;
  deliver(unknown);
  const std::vector<std::string> lines = log.linesWith("OpCode not found");
  ASSERT_EQ(lines.size(), 2u);
  // 2000 were delivered in the first interval and one was written, which leaves 1999 for the next
  // record to report.
  EXPECT_NE(lines[1].find("(1999 similar warnings suppressed)"), std::string::npos) << lines[1];
}

// Diagnostics asked for by broadcast leave through the receiving link's directed broadcast,
// whatever the local record holds (the controller's own has no broadcast address).
TEST_F(ArtNetDispatcherTest, BroadcastDiagnosticsGoToTheReceivingLinksBroadcast) {
  OVNetworkLinkInterface* other =
      &links.addLink("eth1", IPv4::fromOctets(192, 168, 7, 20), IPv4::fromOctets(255, 255, 0, 0));
  // Emptied so that a handler using the local record's broadcast would be caught.
  manager.getLocalDevice()->network.broadcast = IPv4();
  std::vector<uint8_t> poll = header(artnet::OP_POLL, 22);
  poll[12] = ArtPollHandler::FLAG_DIAGNOSTICS;
  ConnectionInfo onOther = from(IPv4::fromOctets(192, 168, 7, 1));
  onOther.link = other;
  onOther.localIp = other->getIp();
  // deliver() would put the datagram on eth0, so this one goes to the dispatcher directly.
  dispatcher.handleBuffer(poll.data(), poll.size(), onOther);
  deliver(poll);
  std::vector<IPv4> destinations;
  for (const auto& [time, packet] : queued())
    if (artnet::readOpCode(packet.bytes()) == artnet::OP_DIAG_DATA)
      destinations.push_back(packet.destination);
  std::sort(destinations.begin(), destinations.end());
  EXPECT_EQ(destinations, (std::vector<IPv4>{IPv4::fromOctets(10, 0, 0, 255),
                                             IPv4::fromOctets(192, 168, 255, 255)}));
}

// ArtDmx: the slots are min(Length, received - 18, 512), so nothing past the datagram is read.
TEST_F(ArtNetDispatcherTest, ArtDmxSlotsAreBoundByTheDatagramAndTheUniverse) {
  struct Row {
    uint16_t length;
    size_t dataBytes;
    size_t slots;
  };
  // The sequence number rises across all rows, so no frame can look like a repeat or a late one.
  uint8_t sequence = 0;
  // Each bound wins in turn: ten bytes received although 512 are claimed, three claimed of ten
  // received, and 600 cut to the 512 slots of a universe.
  for (const Row& row : std::vector<Row>{{512, 10, 10}, {3, 10, 3}, {600, 600, 512}, {2, 2, 2}}) {
    SCOPED_TRACE(row.length);
    tap.frames.clear();
    deliver(artDmx(++sequence, 0, 1, row.length, row.dataBytes));
    ASSERT_EQ(tap.frames.size(), 1u);
    EXPECT_EQ(tap.frames[0].size(), row.slots);
  }
  // 18 header bytes without data, then one removed: 17 bytes are no complete ArtDmx header, so the
  // slot count is 0 and nothing is passed on.
  std::vector<uint8_t> shortHeader = artDmx(++sequence, 0, 1, 4, 0);
  shortHeader.pop_back();
  tap.frames.clear();
  deliver(shortHeader);
  EXPECT_TRUE(tap.frames.empty());
  EXPECT_EQ(ArtDmxHandler::slotCount(shortHeader), 0u);
}

// The inputs are pooled: one released by a universe is handed to the next universe tapped. The
// handler remembers which input holds a Port-Address, and must follow every such change.
TEST_F(ArtNetDispatcherTest, ArtDmxFollowsTheInputsAsTheyAreReleasedAndReused) {
  sacn_test::RecordingNode second;
  uint8_t sequence = 0;
  const auto sendTo = [&](uint16_t portAddress) {
    // The high byte travels as the net and the low byte as sub-net and universe, so 0x0101 differs
    // from 0x0001 in the net alone.
    deliver(artDmx(++sequence, uint8_t(portAddress >> 8), uint8_t(portAddress), 4, 4));
  };
  const auto counts = [&] { return std::pair(tap.frames.size(), second.frames.size()); };
  using Counts = std::pair<size_t, size_t>;

  sendTo(0x0001);
  sendTo(0x0101);  // no input there yet; it shares a place of the handler's memory with 0x0001
  EXPECT_EQ(counts(), Counts(1, 0));
  // The handler has just looked for 0x0101 in vain. That result must not be kept once an input
  // exists.
  ASSERT_TRUE(inputs.addUniverseTap({UniverseAddress::ArtNetInputKind, 0, 0x0101}, &second));
  // Alternating addresses push each other out of the shared place, yet each frame must reach its
  // own node: tap goes from 1 to 2, second from 0 to 2.
  sendTo(0x0101);
  sendTo(0x0001);
  sendTo(0x0101);
  EXPECT_EQ(counts(), Counts(2, 2));

  // 0x0001's input is released and taken by 0x0002.
  inputs.removeUniverseTap({UniverseAddress::ArtNetInputKind, 0, 0x0001}, &tap);
  ASSERT_TRUE(inputs.addUniverseTap({UniverseAddress::ArtNetInputKind, 0, 0x0002}, &tap));
  // A remembered input for 0x0001 would now deliver to universe 0x0002, whose tap is the same
  // node; the count staying at 2 shows that it does not.
  sendTo(0x0001);
  EXPECT_EQ(counts(), Counts(2, 2));
  sendTo(0x0002);
  sendTo(0x0101);
  EXPECT_EQ(counts(), Counts(3, 3));
}

TEST_F(ArtNetDispatcherTest, ArtDmxSourcesThatDidNotPollBecomeSourceOnlyNodes) {
  const IPv4 desk = IPv4::fromOctets(10, 0, 0, 30);
  const IPv4 oldDesk = IPv4::fromOctets(10, 0, 0, 31);
  // On a time line from 0, desk polls at 0 s and 25 s and oldDesk at 5 s, and the ArtDmx arrives
  // at 35 s. The age of the last poll counts, not of the first.
  deliver(header(artnet::OP_POLL, 22), desk);
  monotonic += 5 * kSecondNanos;
  deliver(header(artnet::OP_POLL, 22), oldDesk);
  monotonic += 20 * kSecondNanos;
  deliver(header(artnet::OP_POLL, 22), desk);
  monotonic += 10 * kSecondNanos;  // desk 10 s ago, oldDesk 30 s ago
  deliver(artDmx(1, 0, 1, 4, 4), desk);
  deliver(artDmx(1, 0, 1, 4, 4), oldDesk);
  deliver(artDmx(1, 0, 1, 4, 4), kOurs);
  // A recent poller is known as a controller, so its ArtDmx makes no node. At 30 s oldDesk no
  // longer counts as one.
  EXPECT_EQ(nodes.findDeviceByIp(desk), nullptr);
  ASSERT_NE(nodes.findDeviceByIp(oldDesk), nullptr);
  EXPECT_EQ(nodes.findDeviceByIp(oldDesk)->sourceOnlyReason,
            "ArtDMX received, but the source did not answer our ArtPoll.");
  EXPECT_EQ(nodes.getRemoteDevices().size(), 1u);

  const auto seen = observed.snapshot(60).artNet;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].universe, 0x0001);
  EXPECT_EQ(seen[0].slotCount, 4);
  EXPECT_EQ(seen[0].sources, (std::vector<IPv4>{desk, oldDesk})) << "our own address is left out";
}

TEST_F(ArtNetDispatcherTest, ArtPollIsAnsweredAfterARandomDelayAndRecordsThePoller) {
  std::vector<uint8_t> poll = header(artnet::OP_POLL, 22);
  artnet::writeBigEndian16(&poll[18], artnet::OWN_ESTA_MANUFACTURER);
  artnet::writeBigEndian16(&poll[20], artnet::OWN_OEM);
  deliver(poll);
  auto packets = queued();
  ASSERT_EQ(packets.size(), 1u);
  const auto& [due, reply] = packets[0];
  // The delay is from 100 ms up to, but not including, 600 ms, in the scheduler's microseconds.
  EXPECT_GE(due, uint64_t(clock.micros) + 100'000);
  EXPECT_LT(due, uint64_t(clock.micros) + 600'000);
  EXPECT_EQ(reply.destination, kDispatchedNode);
  EXPECT_EQ(reply.link, link);
  EXPECT_EQ(reply.length, artnet::ART_POLL_REPLY_LENGTH);
  const ArtPollReplyMembers members = ArtPollReplyMembers::fromBytes(reply.bytes());
  EXPECT_EQ(members.ip(), kOurs);
  EXPECT_EQ(members.bindIp(), kOurs);
  {
    // controllers() is read directly, so the mutex must be held meanwhile. The block ends the lock
    // before more polls are delivered.
    std::lock_guard lock(tracker.mutex());
    ASSERT_EQ(tracker.controllers().count(kDispatchedNode.value()), 1u);
    EXPECT_EQ(tracker.controllers().at(kDispatchedNode.value()).flag, 1)
        << "one of our own products";
    EXPECT_EQ(tracker.controllers().at(kDispatchedNode.value()).lastSeenNanos, monotonic);
  }
  EXPECT_EQ(statistics.count("ArtNet/reply"), 0);

  // Targeted at Port-Addresses we do not serve: nothing, not even diagnostics.
  std::vector<uint8_t> targeted = header(artnet::OP_POLL, 22);
  targeted[12] = ArtPollHandler::FLAG_TARGETED | ArtPollHandler::FLAG_DIAGNOSTICS;
  // The range is 0x0010 to 0x0020, upper end first. Our port lies below it and is outside, until
  // the lower end becomes 0 further down.
  artnet::writeBigEndian16(&targeted[14], 0x0020);
  artnet::writeBigEndian16(&targeted[16], 0x0010);
  deliver(targeted);
  EXPECT_EQ(queued().size(), 1u);
  // Inside the range, with diagnostics to the poller; a 14-byte poll reads as zero-padded.
  artnet::writeBigEndian16(&targeted[16], 0x0000);
  targeted[12] |= ArtPollHandler::FLAG_DIAG_UNICAST;
  targeted[13] = 0x40;
  deliver(targeted);
  packets = queued();
  ASSERT_EQ(packets.size(), 3u);
  bool diagnostics = false;
  for (const auto& [time, packet] : packets) {
    if (artnet::readOpCode(packet.bytes()) != artnet::OP_DIAG_DATA) continue;
    diagnostics = true;
    EXPECT_EQ(packet.length, ArtPollHandler::DIAG_DATA_LENGTH);
    EXPECT_EQ(packet.destination, kDispatchedNode);
    EXPECT_EQ(packet.data[13], 0x40);
    // 18 characters and the terminating zero make 19; the zero lets the next line read the field
    // as a C string.
    EXPECT_EQ(artnet::readBigEndian16(&packet.data[16]), 19);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packet.data[18])), "Nothing to report.");
  }
  EXPECT_TRUE(diagnostics);
  // The poll ends after byte 13, so the flags are zero and the target range is missing; it is
  // answered like an ordinary poll, here from a new source.
  deliver(std::vector<uint8_t>(poll.begin(), poll.begin() + 14), IPv4::fromOctets(10, 0, 0, 9));
  EXPECT_EQ(queued().size(), 4u);
}

TEST_F(ArtNetDispatcherTest, HandlersNameThemselvesAndCountEveryDatagram) {
  const std::vector<std::pair<ArtNetHandler*, std::string>> names = {
      {&pollHandler, "ArtPoll"},       {&replyHandler, "ArtPollReply"},
      {&diagHandler, "ArtDiagData"},   {&dmxHandler, "ArtDmx"},
      {&rdmHandler, "ArtRdm"},         {&todRequestHandler, "ArtTodRequest"},
      {&todDataHandler, "ArtTodData"}, {&ipProgReplyHandler, "ArtIpProgReply"},
      {&syncHandler, "5200"},          {&todControlHandler, "8200"}};
  for (const auto& [handler, expected] : names) {
    char buffer[32];
    // A handler without a name of its own shows its OpCode as four hex digits, as the sync and ToD
    // control handlers do here.
    handler->name(buffer, sizeof buffer);
    EXPECT_EQ(buffer, expected);
  }
  EXPECT_EQ(dispatcher.findHandler(artnet::OP_SYNC), &syncHandler);
  EXPECT_EQ(dispatcher.findHandler(artnet::OP_ADDRESS), nullptr);

  // 27 bytes miss the minimum of 28, so this one is refused. Both raise the packet count, while
  // the ArtNet/TodData/recv statistic below counts just the one of acceptable length.
  deliver(todDataOfLength(0, 27));
  deliver(todDataOfLength(0, 28));
  deliver(header(artnet::OP_POLL_REPLY, 239));
  deliver(artRdm(24, 50));
  EXPECT_EQ(todDataHandler.packetCount(), 2u) << "refused datagrams count too";
  // Reading the recent count also resets it, which is why the second call gives 0.
  EXPECT_EQ(todDataHandler.takeRecentPacketCount(), 2u);
  EXPECT_EQ(todDataHandler.takeRecentPacketCount(), 0u);
  EXPECT_EQ(statistics.count("ArtNet/TodData/recv"), 1);
  EXPECT_EQ(statistics.count("ArtNet/reply"), 1);
  EXPECT_EQ(statistics.count("ArtNet/Rdm/recv"), 1);
}

// Many receive threads (one per link in per-link mode) hand datagrams in at once: the
// dispatcher serialises them under the intake lock it shares with the socket layer.
TEST_F(ArtNetDispatcherTest, ConcurrentIntakeIsSerialised) {
  dispatcher.setIntakeLock(sockets.intakeLock(artnet::ARTNET_PORT));
  // All 200 sources answer ArtPoll first, because tables of devices are refused from others.
  for (uint8_t host = 0; host < 200; ++host) {
    const ArtPollReplyMembers members =
        pollReply({.ip = IPv4::fromOctets(10, 0, 2, host), .rdm = false});
    deliver(std::vector<uint8_t>(members.data.begin(), members.data.end()),
            IPv4::fromOctets(10, 0, 2, host));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread t uses hosts t * 50 to t * 50 + 49, so no two threads send from the same address
        // and each address comes up four times.
        const IPv4 source = IPv4::fromOctets(10, 0, 2, uint8_t(t * 50 + i % 50));
        deliver(artDmx(uint8_t(i), 0, 1, 8, 8), source);
        deliver(todData({.uidTotal = 1}, {uidNumber(uint32_t(t))}), source);
        deliver(header(artnet::OP_POLL, 22), source);
      }
    });
  }
  // Joined first, so the counts and the table below are read with no handler running.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(dmxHandler.packetCount(), 800u);
  EXPECT_EQ(todDataHandler.packetCount(), 800u);
  size_t count = 0;
  nodes.forEachTodEntry([&](const RdmUid&, const ArtNetTodEntry&) { return ++count, true; });
  // Each thread reports one UID from 50 nodes. The table is walked by UID, so 4 threads give 4
  // entries, not 200.
  EXPECT_EQ(count, 4u);
}

// An RDM answer carried by ArtRdm reaches the RDM engine's device table; one from this host
// or with RDM switched off does not.
TEST_F(ArtNetDispatcherTest, ArtRdmAnswersFeedTheRdmEngine) {
  OVConfig config;
  rdm_test::ManualProcessClock rdmClock;
  RdmDeviceInfoManager devices;
  RdmControllerManager engine{devices, rdmClock, config};
  bool rdmOn = true;
  // The callback is asked for each answer, so changing rdmOn takes effect without wiring the
  // engine again.
  manager.setRdmEngine(&engine, [&] { return rdmOn; });
  const auto artRdmOf = [](const RdmFrame& frame) {
    std::vector<uint8_t> packet = header(artnet::OP_RDM, artnet::ART_RDM_HEADER_LENGTH);
    packet[12] = artnet::ART_RDM_VERSION;
    packet[23] = 0x01;
    const auto message = frame.message();
    // ArtRdm carries the message without its leading start code, so the copy begins at the second
    // byte.
    packet.insert(packet.end(), message.begin() + 1, message.end());  // no start code
    return packet;
  };
  // Each answer has its own value, 42, 43 and 44, so the hours read at the end show which one got
  // through.
  deliver(artRdmOf(rdm_test::makeAnswer(rdm::DEVICE_HOURS, {0, 0, 0, 42})), kOurs);
  EXPECT_EQ(devices.remoteDeviceCount(), 0u) << "our own address";
  rdmOn = false;
  deliver(artRdmOf(rdm_test::makeAnswer(rdm::DEVICE_HOURS, {0, 0, 0, 43})));
  EXPECT_EQ(devices.remoteDeviceCount(), 0u);
  rdmOn = true;
  deliver(artRdmOf(rdm_test::makeAnswer(rdm::DEVICE_HOURS, {0, 0, 0, 44})));
  ASSERT_EQ(devices.remoteDeviceCount(), 1u);
  EXPECT_EQ(devices.copyRemoteDevice(rdm_test::kDevice)->deviceHours, 44u);
  EXPECT_EQ(manager.rdmAddresses.back(), ArtNetUniverseAddress(0x0001));
}

// Random, truncated and mutated datagrams through the whole intake (a fuzz target for later:
// ArtNetDispatcher::handleBuffer with these handlers).
TEST_F(ArtNetDispatcherTest, RandomAndTruncatedDatagramsAreHandledWithoutFault) {
  // A fixed seed makes mt19937 give the same numbers in every run, so a failure can be repeated.
  std::mt19937 random(12);
  const uint16_t opCodes[] = {artnet::OP_POLL,
                              artnet::OP_POLL_REPLY,
                              artnet::OP_DIAG_DATA,
                              artnet::OP_DMX,
                              artnet::OP_SYNC,
                              artnet::OP_TOD_REQUEST,
                              artnet::OP_TOD_DATA,
                              artnet::OP_TOD_CONTROL,
                              artnet::OP_RDM,
                              artnet::OP_IP_PROG_REPLY,
                              0x1234};
  const ArtPollReplyMembers reply = pollReply({.ip = kDispatchedNode});
  std::vector<std::vector<uint8_t>> seeds = {
      std::vector<uint8_t>(reply.data.begin(), reply.data.end()),
      todData({.uidTotal = 3}, uidRange(1, 3)),
      todData({.uidTotal = 4, .block = 1}, uidRange(4, 1)),
      ipProgReply(kDispatchedNode, IPv4::fromOctets(255, 0, 0, 0), IPv4(), true),
      artDmx(1, 0, 1, 512, 512),
      artRdm(30, 55),
      header(artnet::OP_POLL, 22)};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> datagram;
    switch (random() % 3) {
      case 0: {  // random bytes behind a real OpCode
        datagram.resize(random() % 600);
        for (auto& byte : datagram) byte = uint8_t(random());
        // Shorter datagrams have no room for an OpCode and stay purely random.
        if (datagram.size() >= 10) {
          const uint16_t op = opCodes[random() % std::size(opCodes)];
          datagram[8] = uint8_t(op);
          datagram[9] = uint8_t(op >> 8);
        }
        break;
      }
      case 1: {  // a real packet cut short
        datagram = seeds[random() % seeds.size()];
        datagram.resize(random() % (datagram.size() + 1));
        break;
      }
      default: {  // a real packet with some bytes changed
        datagram = seeds[random() % seeds.size()];
        // One to six changes, all from byte 10 on, so the ID and the OpCode stay whole and the
        // datagram reaches its handler. The seeds are longer than 10 bytes, which keeps the
        // divisor above zero.
        for (int flips = 1 + int(random() % 6); flips > 0; --flips)
          datagram[10 + random() % (datagram.size() - 10)] = uint8_t(random());
        break;
      }
    }
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    auto exact = std::make_unique<uint8_t[]>(std::max<size_t>(datagram.size(), 1));
    // The array has at least one byte, though an empty datagram is still passed with size 0.
    std::copy(datagram.begin(), datagram.end(), exact.get());
    // Eight source addresses in all, which is the bound the node table is checked against at the
    // end.
    const IPv4 source = IPv4::fromOctets(10, 0, 3, uint8_t(random() % 8));
    dispatcher.handleBuffer(exact.get(), datagram.size(), from(source));
    // Every 500 datagrams 20 s pass, 40 times in all, so time-outs and due packets run between the
    // datagrams too.
    if (i % 500 == 0) {
      clock.micros += 20'000'000;
      nodes.checkDevicesForTimeouts(clock.micros);
      scheduler.tick();
    }
  }
  EXPECT_LE(nodes.getRemoteDevices().size(), 8u);
}

TEST(ExternalControllerTrackerTest, KeepsEightControllersAndEvictsTheOldest) {
  ExternalControllerTracker tracker;
  // Held for the whole test: touchController() and the tables are used with the mutex already
  // taken by the caller.
  std::lock_guard lock(tracker.mutex());
  // An empty address is not a controller and leaves the table as it was.
  tracker.touchController(ControllerProtocol::ArtNet, IPv4(), 1, 0);
  EXPECT_TRUE(tracker.controllers().empty());
  for (uint8_t i = 1; i <= 8; ++i)
    tracker.touchController(ControllerProtocol::ArtNet, IPv4::fromOctets(10, 0, 0, i), 100 - i, 0);
  tracker.touchController(ControllerProtocol::ArtNet, IPv4::fromOctets(10, 0, 0, 3), 200, 1);
  EXPECT_EQ(tracker.controllers().size(), 8u) << "a known controller evicts nobody";
  tracker.touchController(ControllerProtocol::ArtNet, IPv4::fromOctets(10, 0, 0, 9), 300, 0);
  EXPECT_EQ(tracker.controllers().size(), 8u);
  EXPECT_EQ(tracker.controllers().count(IPv4::fromOctets(10, 0, 0, 8).value()), 0u)
      << "10.0.0.8 was heard longest ago";
  EXPECT_EQ(tracker.controllers().at(IPv4::fromOctets(10, 0, 0, 3).value()).flag, 1);

  const int64_t now = 1'000 * kSecondNanos;
  // Exactly 120 s old is kept, and one nanosecond more is dropped.
  tracker.ownProbeTransactions()[1] = now - 120 * kSecondNanos;
  tracker.ownProbeTransactions()[2] = now - 120 * kSecondNanos - 1;
  tracker.expireSources(now);
  EXPECT_EQ(tracker.ownProbeTransactions().count(1), 1u);
  EXPECT_EQ(tracker.ownProbeTransactions().count(2), 0u);
}

TEST(ObservedUniverseRegistryTest, KeepsTheEightLatestSourcesAndTheWindow) {
  int64_t now = 100 * kSecondNanos;
  ObservedUniverseRegistry registry([&] { return now; });
  for (uint8_t i = 1; i <= 9; ++i)
    registry.record(ObservedUniverseList::ArtNet, 7, 512, IPv4::fromOctets(10, 0, 0, i));
  // A source already in the list adds no second entry, but its slot count replaces the 512 of the
  // universe.
  registry.record(ObservedUniverseList::ArtNet, 7, 100, IPv4::fromOctets(10, 0, 0, 5));
  registry.record(ObservedUniverseList::Sacn, 8, 24, IPv4::fromOctets(10, 0, 0, 1));
  now += 11 * kSecondNanos;
  registry.record(ObservedUniverseList::Sacn, 9, 24, IPv4::fromOctets(10, 0, 0, 1));
  const ObservedUniverseSnapshot snapshot = registry.snapshot(10);
  EXPECT_TRUE(snapshot.artNet.empty()) << "seen 11 s ago, outside a 10 s window";
  // Universe 9 alone: universe 8 was recorded 11 s before and is outside the window too.
  ASSERT_EQ(snapshot.sacn.size(), 1u);
  const auto all = registry.snapshot(60);
  ASSERT_EQ(all.artNet.size(), 1u);
  EXPECT_EQ(all.artNet[0].slotCount, 100);
  ASSERT_EQ(all.artNet[0].sources.size(), 8u);
  EXPECT_EQ(all.artNet[0].sources.front(), IPv4::fromOctets(10, 0, 0, 2));
  EXPECT_EQ(all.artNet[0].sources.back(), IPv4::fromOctets(10, 0, 0, 9));
}
}  // namespace
