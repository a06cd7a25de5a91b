#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "CapturedLogLines.h"
#include "Manager.h"
#include "ManagerTestSupport.h"
#include "SocketLayerFakes.h"

namespace signet {
namespace {

using namespace signet::test;
using S = ObservedDeviceStatus;

NodeMessage with(NodeMessage m, const std::function<void(NodeMessage&)>& change) {
  change(m);
  return m;
}

// A message padded with an unlisted TLV to exactly `size` bytes.
std::vector<uint8_t> paddedTo(size_t size) {
  NodeMessage m = summaryMessage();
  m.tlvs.push_back({0x8123, {}});
  const size_t base = nodeDatagram(m).size();
  m.tlvs.back().second.assign(size - base, 0x41);
  return nodeDatagram(m);
}

struct IntakeRow {
  IntakeRow(const char* name, std::function<std::vector<uint8_t>()> datagram,
            std::optional<S> status, uint8_t detail = 0, std::optional<uint16_t> event = {},
            std::string log = {}, std::optional<DiscoveryUpdateKind> update = {},
            std::function<void(IntakeFixture&)> before = nullptr)
      : name(name),
        datagram(std::move(datagram)),
        status(status),
        detail(detail),
        event(event),
        log(std::move(log)),
        update(update),
        before(std::move(before)) {}
  const char* name;
  std::function<std::vector<uint8_t>()> datagram;
  std::optional<S> status;  // none: no observed record at all
  uint8_t detail;
  std::optional<uint16_t> event;
  std::string log;  // the exact drop line, or empty for none
  std::optional<DiscoveryUpdateKind> update;
  std::function<void(IntakeFixture&)> before;
};

TEST(ManagerIntakeTest, EveryStepsOutcome) {
  const std::string from = "10.72.0.2:40001";
  const std::string nodeUriText = nodeUri({kNodeTuid, 0}, "local");
  const auto msg = [](NodeMessage m) { return [m] { return nodeDatagram(m); }; };
  const std::vector<IntakeRow> rows = {
      {"1 1400 bytes are parsed", [] { return paddedTo(1400); }, std::nullopt, 0, std::nullopt, "",
       DiscoveryUpdateKind::New},
      {"1 1401 bytes are dropped silently", [] { return paddedTo(1401); }, std::nullopt},
      {"2 parsing fails",
       [] {
         return std::vector<uint8_t>{0x50, 0x02};
       },
       std::nullopt, 0, std::nullopt,
       "SigNet: discarded packet from " + from + " because parsing failed"},
      {"3 URI parsing fails",
       msg(with(summaryMessage(), [](auto& m) { m.uri = "/sig-net/v1/local/nowhere"; })),
       std::nullopt, 0, std::nullopt,
       "SigNet: discarded packet from " + from +
           " uri=/sig-net/v1/local/nowhere because URI parsing failed"},
      {"4 lower-case TUID",
       msg(with(summaryMessage(),
                [](auto& m) { m.uri = "/sig-net/v1/local/node/5349470000ab/0"; })),
       S::NonCanonicalTuid},
      {"5 other resource kind",
       msg(with(summaryMessage(), [](auto& m) { m.uri = "/sig-net/v1/local/poll"; })),
       std::nullopt},
      {"6 own traffic", msg(summaryMessage(kOwnTuid)), std::nullopt},
      {"7 unsecured beacon accepted", msg(beaconMessage()), S::Accepted},
      {"7 unsecured beacon malformed",
       msg(with(beaconMessage(), [](auto& m) { m.tlvs.pop_back(); })), S::Malformed},
      {"7 unsecured message for the own TUID",
       msg(with(beaconMessage(), [](auto& m) { m.uri = localNodeBeaconUri(kOwnTuid); })),
       std::nullopt},
      {"8 open message to a secure manager",
       msg(with(summaryMessage(), [](auto& m) { m.mode = kSecurityModeOpen; })),
       S::SecurityModeMismatch},
      {"9 no key set verifies", msg(with(summaryMessage(), [](auto& m) { m.key = testKey(77); })),
       S::AuthenticationFailed, 0, kSecurityEventBadMac,
       "SigNet: discarded packet from " + from + " uri=" + nodeUriText +
           " because HMAC verification failed"},
      {"10 manufacturer code with standard TLVs",
       msg(with(summaryMessage(), [](auto& m) { m.manufacturerCode = 7; })), S::Malformed},
      {"10 summary repeating the manufacturer code is accepted",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.manufacturerCode = 7;
                  m.tlvs = {{0x0002, identityValue(kNodeTuid, 1, 7)},
                            {0x0603, {1}},
                            {0x0609, u32be(1)},
                            {0x0602, u16be(2)},
                            {0x0606, {0}}};
                })),
       std::nullopt, 0, std::nullopt, "", DiscoveryUpdateKind::New},
      {"10 summary with the SOEM's manufacturer half as the code is accepted",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.manufacturerCode = 0x7FF0;
                  m.tlvs = {{0x0002, identityValue(kNodeTuid, 0x7FF00001, 3)},
                            {0x0603, {1}},
                            {0x0609, {1}},
                            {0x0602, u16be(1)},
                            {0x0606, {0}}};
                })),
       std::nullopt, 0, std::nullopt, "", DiscoveryUpdateKind::New},
      {"10 summary whose code is neither its count nor its SOEM's half",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.manufacturerCode = 0x7FF1;
                  m.tlvs = {{0x0002, identityValue(kNodeTuid, 0x7FF00001, 3)},
                            {0x0603, {1}},
                            {0x0609, {1}},
                            {0x0602, u16be(1)},
                            {0x0606, {0}}};
                })),
       S::Malformed},
      {"11 scope not accepted",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.uri = nodeUri({kNodeTuid, 0}, "stage");
                })),
       S::ScopeRejected},
      {"12 sender is not the URI's node",
       msg(with(summaryMessage(), [](auto& m) { m.senderEndpoint = 3; })), S::Malformed},
      {"12 secured beacon",
       msg(with(beaconMessage(), [](auto& m) { m.mode = kSecurityModeSecure; })), S::Malformed},
      {"13 universe announcements only",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.tlvs = {{0x0203, cat({u16be(1), {1}, u32be(0), u16be(1)})}};
                })),
       std::nullopt},
      {"14 node-level TLV at an endpoint", msg(endpointMessage(5, {{0x0605, textValue("Bar")}})),
       S::Malformed},
      {"14 bad lost message", msg(with(lostMessage(), [](auto& m) { m.tlvs.pop_back(); })),
       S::Malformed},
      {"14 DHCPv6, full identify and sACN output are taken",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.tlvs.push_back({0x0581, {2}});
                  m.tlvs.push_back({0x0607, {4}});
                })),
       std::nullopt, 0, std::nullopt, "", DiscoveryUpdateKind::New},
      {"15 protocol value 2", msg(with(summaryMessage(), [](auto& m) { m.tlvs[2].second = {2}; })),
       S::VersionRejected, 2},
      {"16 replayed sequence", msg(summaryMessage()), S::ReplayRejected, 0, 7,
       "SigNet: discarded packet from " + from + " uri=" + nodeUriText +
           " because replay protection rejected it",
       std::nullopt, [](IntakeFixture& f) { f.feed(summaryMessage()); }},
      {"16 older session", msg(summaryMessage()), S::ReplayRejected, 0, 6,
       "SigNet: discarded packet from " + from + " uri=" + nodeUriText +
           " because replay protection rejected it",
       std::nullopt,
       [](IntakeFixture& f) { f.feed(with(summaryMessage(), [](auto& m) { m.session = 2; })); }},
      {"17 more than one TOD page", msg(endpointMessage(1, {{0x0304, {1, 1}}, {0x0304, {1, 1}}})),
       S::Malformed},
      {"17 TOD page at endpoint 0 is inconsistent",
       msg(with(summaryMessage(),
                [](auto& m) {
                  m.tlvs = {{0x0304, {1, 1}}};
                })),
       S::Malformed},
      {"17 RDM response with a wrong checksum",
       msg(endpointMessage(1, {{0x0302, rdmFrame(0, true)}})), S::Malformed},
      {"17 discovery", msg(summaryMessage()), std::nullopt, 0, std::nullopt, "",
       DiscoveryUpdateKind::New},
      {"17 lost", msg(lostMessage()), std::nullopt, 0, std::nullopt, "",
       DiscoveryUpdateKind::Removed,
       [](IntakeFixture& f) { f.feed(with(summaryMessage(), [](auto& m) { m.sequence = 0; })); }},
      {"17 lost with endpoint 0 after the TUID",
       msg(with(lostMessage(), [](auto& m) { m.uri = nodeLostUri(kNodeTuid, "local") + "/0"; })),
       std::nullopt, 0, std::nullopt, "", DiscoveryUpdateKind::Removed,
       [](IntakeFixture& f) { f.feed(with(summaryMessage(), [](auto& m) { m.sequence = 0; })); }},
  };
  for (const IntakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    IntakeFixture f;
    if (row.before) row.before(f);
    f.observed.clear();
    f.events.clear();
    mx::test::CapturedLogLines log;
    const auto update = f.feed(row.datagram());
    const auto drops = log.messagesOf("signet::Manager::handleIncomingPacket");
    if (row.log.empty()) {
      EXPECT_TRUE(drops.empty()) << drops.front();
    } else {
      ASSERT_EQ(drops.size(), 1u);
      EXPECT_EQ(drops[0], row.log);
    }
    if (row.status) {
      ASSERT_EQ(f.observed.size(), 1u);
      EXPECT_EQ(f.observed[0].status, *row.status);
      EXPECT_EQ(f.observed[0].detail, row.detail);
      EXPECT_EQ(f.observed[0].sourcePort, 40001);
    } else {
      EXPECT_TRUE(f.observed.empty());
    }
    if (row.event) {
      ASSERT_EQ(f.events.size(), 1u);
      EXPECT_EQ(std::get<0>(f.events[0]), *row.event);
      EXPECT_EQ(std::get<1>(f.events[0]), kPeer);
    } else {
      EXPECT_TRUE(f.events.empty());
    }
    ASSERT_EQ(update.has_value(), row.update.has_value());
    if (update) {
      EXPECT_EQ(update->kind, *row.update);
    }
  }
}

TEST(ManagerIntakeTest, DropLinesAreWarningsWhenAsked) {
  IntakeFixture f;
  f.manager->setLogDroppedPacketsAsWarnings(true);
  mx::test::CapturedLogLines log;
  f.feed(std::vector<uint8_t>{1, 2, 3});
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().severity, OVLogging::Severity::warning);
}

TEST(ManagerIntakeTest, DiscoveredNodeCarriesKeySetAndSource) {
  IntakeFixture f;
  NodeMessage m = summaryMessage();
  m.tlvs.push_back({0x8001, {1, 2}});  // unlisted vendor type: skipped
  auto update = f.feed(m);
  ASSERT_TRUE(update);
  const DiscoveredNode& node = update->node;
  EXPECT_EQ(node.tuid, kNodeTuid);
  EXPECT_EQ(node.deviceLabel, "Bar");
  EXPECT_EQ(node.keySetName, "studio");
  EXPECT_EQ(node.keySetLabel, "Studio");
  EXPECT_TRUE(node.authenticated);
  EXPECT_FALSE(node.openMode);
  EXPECT_TRUE(node.scopeAccepted);
  EXPECT_EQ(node.ipv4Address, kPeer.value());
  EXPECT_EQ(node.sourcePort, 40001);
  EXPECT_EQ(node.uriPath, nodeUri({kNodeTuid, 0}, "local"));
  EXPECT_TRUE(f.manager->findNode(kNodeTuid));

  // A change-count message reports the node with its message id.
  NodeMessage status = endpointMessage(0, {{0x0003, {0, 0, 5}}});
  status.sequence = 2;
  status.messageId = 0x4444;
  ASSERT_TRUE(f.feed(status));
  ASSERT_EQ(f.statusNodes.size(), 1u);
  EXPECT_EQ(f.statusNodes[0].second, 0x4444);
}

// Labels without the leading zero byte and one-byte flag words, as standard nodes send them.
TEST(ManagerIntakeTest, BareLabelsAndOneByteFlagsFillTheRecord) {
  IntakeFixture f;
  NodeMessage summary = summaryMessage();
  summary.tlvs[1].second = {'B', 'a', 'r', 'e'};
  summary.tlvs[3].second = {0x01};
  auto update = f.feed(summary);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->node.deviceLabel, "Bare");
  EXPECT_EQ(update->node.roles, 1u);

  NodeMessage endpoint =
      endpointMessage(1, {{0x0901, u16be(7)}, {0x0902, {'O', 'u', 't'}}, {0x0904, {0x0C}}});
  endpoint.sequence = 2;
  update = f.feed(endpoint);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->node.endpointLabel, "Out");
  EXPECT_EQ(update->node.endpointCapabilities, 0x0Cu);
  EXPECT_TRUE(f.observed.empty());

  // An unset label arrives empty: a value, not a malformed message.
  NodeMessage unlabelled = endpointMessage(0, {{0x0605, {}}});
  unlabelled.sequence = 3;
  EXPECT_TRUE(f.feed(unlabelled));
  EXPECT_TRUE(f.observed.empty());
}

TEST(ManagerIntakeTest, OpenModeManagerTakesOpenMessages) {
  IntakeFixture f(kSecurityModeOpen);
  NodeMessage m = summaryMessage();
  m.mode = kSecurityModeOpen;
  auto update = f.feed(m);
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->node.authenticated);
  EXPECT_TRUE(update->node.openMode);
  EXPECT_TRUE(update->node.keySetName.empty());
  // The same message again is no replay in open mode.
  EXPECT_EQ(f.feed(m)->kind, DiscoveryUpdateKind::Seen);
}

TEST(ManagerIntakeTest, ForgedMessageWithTheLastSessionChangesNoReplayState) {
  IntakeFixture f;
  ASSERT_TRUE(f.feed(summaryMessage()));
  NodeMessage forged = summaryMessage();
  forged.session = 0xFFFFFFFF;
  forged.sequence = 0xFFFFFFFF;
  forged.key = testKey(200);
  EXPECT_FALSE(f.feed(forged));
  NodeMessage next = summaryMessage();
  next.sequence = 2;
  EXPECT_TRUE(f.feed(next));
  EXPECT_EQ(f.observed.back().status, S::AuthenticationFailed);
}

TEST(ManagerIntakeTest, FullReplayTableGivesCode5) {
  IntakeFixture f;
  for (unsigned i = 0; i < 256; ++i) {
    Tuid tuid = kNodeTuid;
    tuid[4] = uint8_t(i >> 8);
    tuid[5] = uint8_t(i + 2);
    ASSERT_TRUE(f.feed(summaryMessage(tuid)));
  }
  f.events.clear();
  EXPECT_FALSE(f.feed(summaryMessage({9, 9, 9, 9, 9, 9})));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(std::get<0>(f.events[0]), 5);
}

TEST(ManagerIntakeTest, BeaconConflictAndItsExpiry) {
  IntakeFixture f;
  f.feed(beaconMessage(), kPeer);
  ASSERT_EQ(f.observed.back().status, S::Accepted);
  f.now += 1'000'000;
  f.feed(beaconMessage(), kOtherPeer);
  auto table = f.manager->observedDevices();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].status, S::TuidConflict);
  EXPECT_EQ(table[1].status, S::TuidConflict);
  // The first sender falls silent; the second keeps beaconing.
  f.now += kDeviceTimeoutMicros - 1'000'000;
  f.feed(beaconMessage(), kOtherPeer);
  auto removed = f.manager->expireObservedDevices(f.now, kDeviceTimeoutMicros);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].sourceAddress, kPeer);
  table = f.manager->observedDevices();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].status, S::Accepted);
  EXPECT_EQ(f.observed.back().status, S::Accepted);
  // A beacon from a known node is not recorded.
  f.feed(summaryMessage());
  f.observed.clear();
  f.feed(beaconMessage(), kOtherPeer);
  EXPECT_TRUE(f.observed.empty());
}

// Forged datagrams from many invented TUIDs fill the table at most for the age limit.
TEST(ManagerIntakeTest, RejectionRecordsExpireLikeWorkingSenders) {
  IntakeFixture f;
  for (unsigned i = 0; i < 300; ++i) {
    NodeMessage forged = summaryMessage({1, 2, 3, 4, uint8_t(i >> 8), uint8_t(i)});
    forged.key = testKey(66);
    f.feed(forged);
  }
  EXPECT_EQ(f.manager->observedDevices().size(), 256u);
  EXPECT_TRUE(
      f.manager->expireObservedDevices(f.now + kDeviceTimeoutMicros - 1, kDeviceTimeoutMicros)
          .empty());
  EXPECT_EQ(
      f.manager->expireObservedDevices(f.now + kDeviceTimeoutMicros, kDeviceTimeoutMicros).size(),
      256u);
  EXPECT_TRUE(f.manager->observedDevices().empty());
}

TEST(ManagerIntakeTest, TodAssembly) {
  const auto page = [](uint8_t p, uint8_t n, uint8_t uid) {
    return std::vector<uint8_t>{p, n, 0x7F, 0xF0, 0, 0, 0, uid};
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pages;
    std::vector<uint8_t> expectedUids;  // empty: no update
    size_t malformed;
  };
  const std::vector<Case> cases = {
      {"1/3 2/3 3/3", {page(1, 3, 1), page(2, 3, 2), page(3, 3, 3)}, {1, 2, 3}, 0},
      {"1/3 3/3", {page(1, 3, 1), page(3, 3, 3)}, {}, 1},
      {"2/3 alone", {page(2, 3, 2)}, {}, 1},
      {"page 1 restarts", {page(1, 2, 1), page(1, 2, 5), page(2, 2, 6)}, {5, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeFixture f;
    uint32_t sequence = 1;
    for (const auto& value : c.pages) {
      NodeMessage m = endpointMessage(1, {{0x0304, value}});
      m.sequence = sequence++;
      f.feed(m);
    }
    EXPECT_EQ(f.observed.size(), c.malformed);
    EXPECT_EQ(f.manager->todAssemblyCount(), 0u);
    if (c.expectedUids.empty()) {
      EXPECT_TRUE(f.tods.empty());
      continue;
    }
    ASSERT_EQ(f.tods.size(), 1u);
    ASSERT_EQ(f.tods[0].uids.size(), c.expectedUids.size());
    for (size_t i = 0; i < c.expectedUids.size(); ++i)
      EXPECT_EQ(f.tods[0].uids[i][5], c.expectedUids[i]);
    EXPECT_EQ(f.tods[0].endpoint, 1);
    EXPECT_EQ(f.tods[0].sourceAddress, kPeer);
  }
}

TEST(ManagerIntakeTest, AtMost256OpenTodAssemblies) {
  IntakeFixture f;
  for (unsigned i = 0; i < 257; ++i) {
    // The replay guard keeps 256 senders; an hour later it makes room again.
    if (i == 256) f.steadyNanos += 3601LL * 1000 * 1000 * 1000;
    NodeMessage m = endpointMessage(uint16_t(i + 1), {{0x0304, {1, 2, 0x7F, 0xF0, 0, 0, 0, 1}}});
    f.feed(m);
  }
  EXPECT_EQ(f.manager->todAssemblyCount(), 256u);
  ASSERT_EQ(f.observed.size(), 1u);
  EXPECT_EQ(f.observed[0].status, S::Malformed);
  EXPECT_EQ(f.observed[0].endpoint, 257);
}

TEST(ManagerIntakeTest, RdmResponses) {
  {
    IntakeFixture f;
    NodeMessage m = endpointMessage(
        2, {{0x0302, rdmFrame(2)}, {0x8001, {9}}, {0x0302, rdmFrame()}, {0x0306, {3, 1}}});
    m.messageId = 0x0777;
    EXPECT_FALSE(f.feed(m));
    ASSERT_EQ(f.responses.size(), 1u);
    const RdmResponseUpdate& r = f.responses[0];
    EXPECT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], rdmFrame(2));
    EXPECT_EQ(r.queueSize, 3);
    EXPECT_EQ(r.freeEntries, 1);
    EXPECT_EQ(r.messageId, 0x0777);
    EXPECT_EQ(r.endpoint, 2);
    EXPECT_TRUE(f.observed.empty());
  }
  {
    IntakeFixture f;
    f.feed(endpointMessage(2, {{0x0306, {1, 3}}}));
    EXPECT_TRUE(f.responses.empty());
    ASSERT_EQ(f.observed.size(), 1u);
    EXPECT_EQ(f.observed[0].status, S::Malformed);
  }
}

TEST(ManagerIntakeTest, JoinsTheFourDiscoveryGroupsInOrder) {
  fakes::FakeUdpSocket socket;
  ManagerConfig config;
  Manager manager(
      config, [] { return int64_t(0); }, &socket);
  manager.joinDiscoveryGroups(nullptr);
  ASSERT_EQ(socket.joins.size(), 4u);
  EXPECT_EQ(socket.joins[0].first, kNodeGroup);
  EXPECT_EQ(socket.joins[1].first, kNodeLostGroup);
  EXPECT_EQ(socket.joins[2].first, kNodeBeaconGroup);
  EXPECT_EQ(socket.joins[3].first, kPollGroup);
  EXPECT_EQ(manager.intakeLock(), socket.intakeLock());
}

// Mutated valid node datagrams: no fault under the sanitizers, no table beyond 256.
TEST(ManagerIntakeFuzzTest, MutatedNodeDatagrams) {
  IntakeFixture f;
  std::mt19937 random(24);
  std::vector<std::vector<uint8_t>> seeds = {
      nodeDatagram(summaryMessage()),
      nodeDatagram(lostMessage()),
      nodeDatagram(beaconMessage()),
      nodeDatagram(endpointMessage(1, {{0x0304, {1, 2, 1, 2, 3, 4, 5, 6}}})),
      nodeDatagram(endpointMessage(3, {{0x0302, rdmFrame(4)}, {0x0306, {2, 1}}})),
      nodeDatagram(with(summaryMessage(), [](auto& m) { m.mode = kSecurityModeOpen; }))};
  for (int i = 0; i < 6000; ++i) {
    std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
    const int edits = 1 + int(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      switch (random() % 4) {
        case 0:
          bytes[random() % bytes.size()] ^= uint8_t(1u << (random() % 8));
          break;
        case 1:
          bytes.resize(random() % bytes.size());
          break;
        case 2:
          bytes.insert(bytes.begin() + long(random() % bytes.size()), uint8_t(random()));
          break;
        default:
          bytes[random() % bytes.size()] = uint8_t(random());
      }
    }
    // Exactly sized, so reading past the end trips the sanitizer.
    auto heap = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), heap.get());
    f.feed(std::vector<uint8_t>(heap.get(), heap.get() + bytes.size()),
           IPv4(0x0A480000u | (random() & 0xFFFF)), uint16_t(random()));
    f.now += 1000;
    if (i % 5000 == 0) f.manager->expireObservedDevices(f.now, kDeviceTimeoutMicros);
    ASSERT_LE(f.manager->observedDevices().size(), Manager::kMaxObservedDevices);
    ASSERT_LE(f.manager->todAssemblyCount(), Manager::kMaxTodAssemblies);
    ASSERT_LE(f.manager->nodeCount(), NodeTable::kMaxNodes);
  }
}

}  // namespace
}  // namespace signet
