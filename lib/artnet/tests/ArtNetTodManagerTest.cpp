// Tables of devices assembled from ArtTodData blocks, and the Art-RDM routes they give.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetTestPackets.h"
#include "CapturedLogLines.h"
#include "SocketLayerFakes.h"

namespace {

using namespace artnet_test;

// B has the lower address, so a route that stays on A cannot be explained by the lower-address
// tie-break.
const IPv4 kGateA = IPv4::fromOctets(10, 0, 0, 20);
const IPv4 kGateB = IPv4::fromOctets(10, 0, 0, 10);
constexpr int64_t kTodSecond = 1'000'000;

// Feeds poll replies and ArtTodData straight into the device table, without sockets, and collects
// what its callbacks report. The clock is declared before the table that points at it, so it is
// destroyed after it.
class TodManagerTest : public ::testing::Test {
 protected:
  TodManagerTest() {
    table.setTimeInterface(&clock);
    table.setRdmDeviceFoundCallback([this](const RdmUid& uid) { found.push_back(uid); });
    table.setTodEntryChangedCallback(
        [this](const RdmUid& uid, const ArtNetTodEntry& entry, const RdmUid& responder) {
          changed.push_back(uid);
          lastResponder = responder;
          (void)entry;
        });
  }
  // Has to run before tod() for the same address, because tables from a node that never answered
  // ArtPoll are ignored.
  void gateway(IPv4 ip, RdmUid responder = {}) {
    const ArtPollReplyMembers reply =
        pollReply({.ip = ip, .rdm = false, .defaultResponder = responder});
    ArtNetConnectionInfo connection;
    connection.sourceIp = ip;
    table.handleArtPollReply(&reply, connection);
    // A gateway that answers every poll, not one forged datagram.
    table.findDeviceByIp(ip)->unconfirmed = false;
  }
  void tod(IPv4 from, const TodSpec& spec, const std::vector<RdmUid>& uids, int uidCount = -1) {
    table.todDataReceived(from, nullptr, todData(spec, uids, uidCount));
  }
  // A missing route is a non-fatal failure: the test goes on with a default entry.
  ArtNetTodEntry route(const RdmUid& uid) {
    ArtNetTodEntry entry;
    EXPECT_TRUE(table.findTodEntry(uid, entry)) << "no route";
    return entry;
  }
  size_t routeCount() {
    size_t count = 0;
    // The comma expression counts the entry and then yields true, which keeps the walk going.
    table.forEachTodEntry([&](const RdmUid&, const ArtNetTodEntry&) { return ++count, true; });
    return count;
  }

  ManualClock clock;
  fakes::FakeLinkManager links;
  ArtNetRemoteDeviceManager table{nullptr};
  std::vector<RdmUid> found;
  std::vector<RdmUid> changed;
  RdmUid lastResponder;
};

TEST_F(TodManagerTest, TwoBlocksCommitOnceAfterTheSecondAndOutOfOrderCommitNothing) {
  mx::test::CapturedLogLines log;
  gateway(kGateA);
  const auto uids = uidRange(1, 120);
  const std::vector<RdmUid> first(uids.begin(), uids.begin() + 85);
  const std::vector<RdmUid> second(uids.begin() + 85, uids.end());

  // 120 UIDs are split 85 + 35. This later block arrives with no assembly open, so its 35 UIDs are
  // not remembered and must be sent again after block zero.
  tod(kGateA, {.uidTotal = 120, .block = 1}, second);
  tod(kGateA, {.uidTotal = 120, .block = 0}, first);
  EXPECT_EQ(routeCount(), 0u) << "block 1 without block 0 is dropped; block 0 alone is incomplete";
  EXPECT_EQ(
      log.linesWith("Ignoring ArtTodData block without block zero from 10.0.0.20 block=1").size(),
      1u);
  tod(kGateA, {.uidTotal = 120, .block = 1}, second);
  EXPECT_EQ(routeCount(), 120u);
  EXPECT_EQ(found.size(), 120u);
  EXPECT_EQ(log.linesWith("Committed ArtTodData snapshot from 10.0.0.20 bindIndex=1 port=1 "
                          "uids=120")
                .size(),
            1u);
  // UID 100 was carried by the second block, so the merged table is checked and not just its first
  // part.
  const ArtNetTodEntry entry = route(uidNumber(100));
  EXPECT_EQ(entry.state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(entry.gateway, kGateA);
  EXPECT_EQ(entry.address, 1);
  EXPECT_EQ(table.findDeviceByIp(kGateA)->lastTodData, clock.micros);
}

// Each row: the blocks a port sends, and whether a table is committed and what is logged.
TEST_F(TodManagerTest, BrokenSequencesAreDiscardedAndChangeNoRoute) {
  // The blocks of a row are sent in order from one gateway. A null logged text means that the log
  // is not checked.
  struct Row {
    const char* name;
    std::vector<std::pair<TodSpec, std::vector<RdmUid>>> blocks;
    int uidCountOfLast;  // -1: the UIDs' number
    size_t routes;
    const char* logged;
  };
  const auto a = uidRange(1, 3);
  const auto b = uidRange(10, 2);
  // The totals decide the outcome. Four UIDs exceed a total of 3, and 3 + 2 exceeds 4, so both
  // sequences are dropped as oversized. In the restart row the first three UIDs are forgotten and
  // the new block zero completes its own total of 2, leaving two routes. In the last row four UID
  // fields reach the total of 4, but the repeated UID merges and the zero UID gets no route, which
  // again leaves two.
  const std::vector<Row> rows = {
      {"oversized block zero",
       {{{.uidTotal = 3}, uidRange(1, 4)}},
       -1,
       0,
       "Discarding oversized ArtTodData sequence from 10.0.0.20"},
      {"UidCount past UidTotal in a later block",
       {{{.uidTotal = 4}, a}, {{.uidTotal = 4, .block = 1}, b}},
       -1,
       0,
       "Discarding oversized ArtTodData sequence"},
      {"wrong block number",
       {{{.uidTotal = 5}, a}, {{.uidTotal = 5, .block = 2}, b}},
       -1,
       0,
       "Discarding inconsistent ArtTodData sequence from 10.0.0.20 block=2"},
      {"UidTotal changes",
       {{{.uidTotal = 5}, a}, {{.uidTotal = 6, .block = 1}, b}},
       -1,
       0,
       "Discarding inconsistent ArtTodData sequence"},
      {"Address changes",
       {{{.uidTotal = 5}, a}, {{.address = 2, .uidTotal = 5, .block = 1}, b}},
       -1,
       0,
       "Discarding inconsistent ArtTodData sequence"},
      {"TodNak drops the assembly",
       {{{.uidTotal = 5}, a}, {{.response = 0xFF, .uidTotal = 5}, {}}},
       -1,
       0,
       "ArtTodData TodNak from 10.0.0.20 bindIndex=1 port=1"},
      {"unsupported response",
       {{{.uidTotal = 5}, a}, {{.response = 2, .uidTotal = 5, .block = 1}, b}},
       -1,
       0,
       "Unsupported ArtTodData response 2 from 10.0.0.20"},
      {"a new block zero restarts", {{{.uidTotal = 5}, a}, {{.uidTotal = 2}, b}}, -1, 2, nullptr},
      {"duplicates merge; completion counts UID fields",
       {{{.uidTotal = 4}, {uidNumber(1), uidNumber(1), uidNumber(2), RdmUid{}}}},
       -1,
       2,
       nullptr},
  };
  int64_t monotonic = 0;
  // Log rate limiting runs on its own clock, separate from the one that drives the time-outs, so
  // it can be advanced without aging any device.
  table.setLogClock([&] { return monotonic; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row without routes or a half-built table from the row before; the gateway then
    // has to announce itself again.
    table.clearRemoteDevices();
    gateway(kGateA);
    monotonic += LogRateLimiter::kDefaultIntervalNanos;  // each row's warning is its first
    mx::test::CapturedLogLines log;
    for (const auto& [spec, uids] : row.blocks) tod(kGateA, spec, uids);
    EXPECT_EQ(routeCount(), row.routes);
    if (row.logged != nullptr) {
      EXPECT_EQ(log.linesWith(row.logged).size(), 1u);
    }
  }
}

TEST_F(TodManagerTest, AnIncompleteSequenceTimesOut) {
  gateway(kGateA);
  tod(kGateA, {.uidTotal = 5}, uidRange(1, 3));
  mx::test::CapturedLogLines log;
  // The time is passed in and clock.micros stays put, so block 1 below arrives at the same clock
  // reading as block 0.
  table.checkDevicesForTimeouts(clock.micros + 65 * kTodSecond);
  // Brings the assembly to 4 of 5 UIDs, so it stays open and can still time out.
  tod(kGateA, {.uidTotal = 5, .block = 1}, uidRange(4, 1));
  EXPECT_EQ(log.linesWith("Discarding incomplete").size(), 0u) << "exactly the time-out: kept";
  table.checkDevicesForTimeouts(clock.micros + 65 * kTodSecond + 1);
  EXPECT_EQ(log.linesWith("Discarding incomplete ArtTodData sequence from 10.0.0.20 bindIndex=1 "
                          "port=1")
                .size(),
            1u);
  // This would have been the fifth and last UID. No route appears, which shows that the four
  // collected earlier are gone.
  tod(kGateA, {.uidTotal = 5, .block = 2}, uidRange(5, 1));
  EXPECT_EQ(routeCount(), 0u);
}

TEST_F(TodManagerTest, PreferredRoutesAreStickyAndTieBreakByAddressBindIndexAndPort) {
  mx::test::CapturedLogLines log;
  gateway(kGateA);
  gateway(kGateB);
  const RdmUid uid = uidNumber(7);
  tod(kGateA, {.uidTotal = 1}, {uid});
  // Makes B's table the newer one, so the check below separates keeping the first route from
  // preferring the latest.
  clock.micros += kTodSecond;
  tod(kGateB, {.uidTotal = 1}, {uid});
  EXPECT_EQ(route(uid).gateway, kGateA) << "the first stays preferred though B is newer";
  EXPECT_EQ(route(uid).advertisers.size(), 2u);

  clock.micros += kTodSecond;
  // A total of zero with no UIDs is a complete, empty table: it withdraws everything this port
  // listed before.
  tod(kGateA, {.uidTotal = 0}, {});
  EXPECT_EQ(route(uid).gateway, kGateB) << "A stopped advertising: B takes over";
  EXPECT_EQ(log.linesWith("Preferred Art-RDM route for 7a70:7 is now 10.0.0.10 bindIndex=1 port=1")
                .size(),
            1u);

  tod(kGateB, {.uidTotal = 0}, {});
  // The entry outlives its last advertiser. It stays findable but is Silent and has no preferred
  // route.
  EXPECT_EQ(route(uid).state, util::DeviceInfoBase::Silent);
  EXPECT_FALSE(route(uid).hasPreferred);
  EXPECT_EQ(log.linesWith("Art-RDM route for 7a70:7 is no longer active").size(), 1u);
  EXPECT_TRUE(lastResponder.isZero());

  // Equal commit times: the lower IPv4, then bind index, then port wins.
  const RdmUid other = uidNumber(8);
  // The clock is not moved between these four tables, so commit time cannot decide among them.
  // Each pair of bind index and port is a table of its own, which gives B three of them.
  tod(kGateA, {.port = 1, .uidTotal = 1}, {other});
  tod(kGateB, {.port = 2, .bindIndex = 2, .uidTotal = 1}, {other});
  tod(kGateB, {.port = 3, .bindIndex = 1, .uidTotal = 1}, {other});
  tod(kGateB, {.port = 2, .bindIndex = 1, .uidTotal = 1}, {other});
  ArtNetTodEntry entry = route(other);
  EXPECT_EQ(entry.gateway, kGateA) << "first committed is sticky";
  // With A gone, three tables of B remain. Bind index 1 beats 2 although the latter was committed
  // first, and then port 2 beats port 3.
  tod(kGateA, {.port = 1, .uidTotal = 0}, {});
  entry = route(other);
  EXPECT_EQ(entry.gateway, kGateB);
  EXPECT_EQ(entry.bindIndex, 1);
  EXPECT_EQ(entry.preferred.port, 2);
  // Each UID is reported as found once, however many tables list it and however often its route
  // changes.
  EXPECT_EQ(found, (std::vector<RdmUid>{uid, other}));
}

TEST_F(TodManagerTest, SilentGatewaysLoseTheirRoutesAtTheNextTick) {
  gateway(kGateA);
  // Tables the gateway sent twice (a real gateway answers every request), and one UID that
  // only a single table listed.
  for (int i = 0; i < 2; ++i) {
    tod(kGateA, {.port = 1, .uidTotal = 2}, uidRange(1, 2));
    tod(kGateA, {.port = 2, .uidTotal = 1}, uidRange(1, 1));
  }
  tod(kGateA, {.port = 3, .uidTotal = 1}, uidRange(3, 1));
  mx::test::CapturedLogLines log;
  // One microsecond past 16 seconds without a sign of the gateway.
  table.checkDevicesForTimeouts(clock.micros + 16 * kTodSecond + 1);
  // Expiry is logged for each listing, not for each UID: two from port 1, one from port 2 and one
  // from port 3.
  EXPECT_EQ(log.linesWith("Expiring Art-RDM route for ").size(), 4u);
  EXPECT_EQ(route(uidNumber(1)).state, util::DeviceInfoBase::Silent);
  EXPECT_EQ(route(uidNumber(2)).state, util::DeviceInfoBase::Silent);
  ArtNetTodEntry once;
  EXPECT_FALSE(table.findTodEntry(uidNumber(3), once)) << "listed once, never confirmed";
  // UIDs 1 and 2 were listed more than once and stay as silent routes; UID 3 is removed.
  EXPECT_EQ(routeCount(), 2u);
}

// A gateway that listed a full table twice (so its UIDs count as real) and then went silent
// leaves routes no table lists; a new gateway's table takes the places of those listed longest
// ago, while the routes a table still lists keep theirs.
TEST_F(TodManagerTest, AFullRouteTableMakesRoomByDroppingTheRoutesListedLongestAgo) {
  int64_t monotonic = 0;
  table.setLogClock([&] { return monotonic; });
  const size_t capacity = ArtNetTodManager::kRouteCapacity;
  const IPv4 kGateC = IPv4::fromOctets(10, 0, 0, 30);
  // Sends a whole table in blocks of up to 200 UIDs, numbered from zero, each announcing the full
  // count. With 300 routes of capacity, A's 290 UIDs go out as 200 + 90.
  const auto listTable = [&](IPv4 gate, uint32_t first, uint32_t count) {
    uint32_t next = first;
    for (uint8_t block = 0; next < first + count; ++block) {
      const uint32_t n = std::min<uint32_t>(200, first + count - next);
      tod(gate, {.uidTotal = uint16_t(count), .block = block}, uidRange(next, n));
      next += n;
    }
  };
  gateway(kGateA);
  gateway(kGateC);
  // C's UIDs are listed before A's, so C's routes are the oldest at first and survive only because
  // C lists them again later.
  listTable(kGateC, 5'000, 10);
  clock.micros += kTodSecond;
  gateway(kGateA);
  // The second round is what confirms the routes. Listed only once, they would be removed when A
  // times out, and the table would no longer be full.
  for (int round = 0; round < 2; ++round) listTable(kGateA, 1, capacity - 10);
  ASSERT_EQ(routeCount(), capacity);
  ASSERT_TRUE(route(uidNumber(1)).confirmed());

  // Gateway A times out; C keeps answering and listing its table.
  clock.micros += 20 * kTodSecond;
  // C has to answer before the tick, or it would time out together with A.
  gateway(kGateC);
  table.checkDevicesForTimeouts(clock.micros);
  listTable(kGateC, 5'000, 10);
  ASSERT_EQ(routeCount(), capacity) << "confirmed routes stay while their device is offline";
  EXPECT_TRUE(route(uidNumber(1)).advertisers.empty());

  // Moves the log clock on by a full interval so that rate limiting cannot hide a warning the
  // checks below look for.
  monotonic += LogRateLimiter::kDefaultIntervalNanos;
  mx::test::CapturedLogLines log;
  gateway(kGateB);
  // Two new UIDs meet a full table, so exactly two old routes have to go.
  listTable(kGateB, 20'000, 2);
  EXPECT_EQ(routeCount(), capacity);
  EXPECT_EQ(route(uidNumber(20'000)).gateway, kGateB);
  EXPECT_EQ(route(uidNumber(20'001)).gateway, kGateB);
  ArtNetTodEntry entry;
  size_t goneFromA = 0;
  // Counts the missing routes among A's UIDs. Together with the loop over C's range it shows that
  // only routes without an advertiser were given up.
  for (uint32_t uid = 1; uid <= capacity - 10; ++uid)
    goneFromA += !table.findTodEntry(uidNumber(uid), entry);
  EXPECT_EQ(goneFromA, 2u);
  for (uint32_t uid = 5'000; uid < 5'010; ++uid)
    EXPECT_TRUE(table.findTodEntry(uidNumber(uid), entry));
  EXPECT_TRUE(log.linesWith("Art-RDM route table full (").empty()) << "nothing refused";
  EXPECT_EQ(log.linesWith("listed by no table, removed to make room").size(), 2u);
}

// Forged tables cannot grow the routes: a source that never answered ArtPoll is ignored,
// routes stop at the RDM device table's size, and a table announcing 65535 UIDs keeps no
// more than that while it is assembled.
TEST_F(TodManagerTest, RoutesAreKeptOnlyForNodesAndStopAtTheTablesCapacity) {
  const IPv4 stranger = IPv4::fromOctets(10, 0, 0, 77);
  mx::test::CapturedLogLines log;
  tod(stranger, {.uidTotal = 3}, uidRange(1, 3));
  EXPECT_EQ(routeCount(), 0u);
  EXPECT_EQ(
      log.linesWith("Ignoring ArtTodData from 10.0.0.77: not a node that answered ArtPoll").size(),
      1u);

  gateway(kGateA);
  const size_t capacity = ArtNetTodManager::kRouteCapacity;
  const uint16_t total = 10'000;
  uint32_t next = 1;
  // 10,000 UIDs in blocks of 200 make 50 blocks, numbered 0 to 49, which fits the 8-bit block
  // number.
  for (uint8_t block = 0; next <= total; ++block) {
    const uint32_t count = std::min<uint32_t>(200, total - next + 1);
    tod(kGateA, {.uidTotal = total, .block = block}, uidRange(next, count));
    next += count;
  }
  EXPECT_EQ(routeCount(), capacity);
  // The found callback fires only for UIDs that got a route, not for the others in the oversized
  // table.
  EXPECT_EQ(found.size(), capacity);

  gateway(kGateB);
  // These UIDs lie outside A's range, so they need new places. A's table still lists the routes
  // being held, so none is dropped, and both refusals share one log line.
  tod(kGateB, {.uidTotal = 2}, uidRange(20'000, 2));
  EXPECT_EQ(routeCount(), capacity);
  EXPECT_EQ(
      log.linesWith("Art-RDM route table full (300 routes): 2 UIDs from 10.0.0.10 refused").size(),
      1u);
}

TEST_F(TodManagerTest, TheGatewaysOwnResponderJoinsEveryTableOfItsBindIndex) {
  const RdmUid responder(0x7A70, 0xABCDEF);
  gateway(kGateA, responder);
  // The table itself is empty, so the route checked next can only come from the default responder
  // in the poll reply.
  tod(kGateA, {.uidTotal = 0}, {});
  const ArtNetTodEntry entry = route(responder);
  EXPECT_EQ(entry.state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(lastResponder, responder);
  EXPECT_FALSE(table.hasTodEntry(uidNumber(1)));
  // Clearing the devices takes their routes along, including the responder's, which no table had
  // listed.
  table.clearRemoteDevices();
  EXPECT_FALSE(table.hasTodEntry(responder));
}
}  // namespace
