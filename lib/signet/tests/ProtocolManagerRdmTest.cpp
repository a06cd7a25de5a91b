// RDM over Sig-Net through the protocol manager: endpoint credits and the request queue,
// credit queries while an endpoint has none, the periodic table refresh, the UID-to-endpoint
// map, and the requests refused before anything is queued.

#include <gtest/gtest.h>

#include <vector>

#include "ProtocolManagerTestSupport.h"
#include "TlvCodec.h"

namespace signet {
namespace {

using namespace signet::test;

constexpr RdmUidBytes kUidA = {0x7F, 0xF0, 0, 0, 0, 1};
constexpr RdmUidBytes kUidB = {0x7F, 0xF0, 0, 0, 0, 2};

std::vector<uint8_t> todValue(std::initializer_list<RdmUidBytes> uids) {
  std::vector<uint8_t> value{1, 1};
  for (const RdmUidBytes& uid : uids) value.insert(value.end(), uid.begin(), uid.end());
  return value;
}

struct RdmBench : ManagerBench {
  RdmBench() {
    manager->setRdmTodCallback([this](const RdmTodUpdate& u) { tods.push_back(u); });
    manager->setRdmResponseCallback([this](const RdmResponseUpdate& u) { responses.push_back(u); });
    manager->tick();
    nodeSays(summaryMessage());
    rdmEndpoint(1);
  }

  void rdmEndpoint(uint16_t endpoint, uint8_t direction = 0x04) {
    nodeSays(endpointMessage(endpoint,
                             {{0x0901, u16be(7)}, {0x0904, u32be(0x0C)}, {0x0905, {direction}}}));
  }
  void tod(uint16_t endpoint, std::initializer_list<RdmUidBytes> uids) {
    nodeSays(endpointMessage(endpoint, {{0x0304, todValue(uids)}}));
  }
  void credits(uint16_t endpoint, uint8_t limit, uint8_t free) {
    nodeSays(endpointMessage(endpoint, {{0x0302, rdmFrame()}, {0x0306, {limit, free}}}));
  }

  // RDM commands and credit queries sent since `from`.
  size_t rdmSentSince(size_t from) {
    size_t n = 0;
    for (const auto& m : sentMessages(*socket(), from))
      for (const Tlv& tlv : m->packet.tlvs) n += tlv.tid == tidValue(Tid::RdmCommand);
    return n;
  }
  size_t idsSince(size_t from, uint16_t low, uint16_t high) {
    size_t n = 0;
    for (const auto& m : sentMessages(*socket(), from))
      n += m->topic.kind == TopicKind::Manager && m->packet.messageId >= low &&
           m->packet.messageId <= high;
    return n;
  }

  std::vector<RdmTodUpdate> tods;
  std::vector<RdmResponseUpdate> responses;
};

TEST(ProtocolManagerRdmTest, TwoCreditsThenTheThirdRequestWaitsWhileCreditsAreQueried) {
  RdmBench bench;
  bench.tod(1, {kUidA});
  bench.credits(1, 2, 2);
  ASSERT_EQ(bench.responses.size(), 1u);
  const std::vector<uint8_t> frame = rdmFrame(0);
  size_t mark = bench.socket()->sent.size();
  EXPECT_TRUE(bench.manager->sendRdmNow(kUidA, frame, 7));
  EXPECT_TRUE(bench.manager->sendRdmNow(kUidA, frame, 8));
  EXPECT_FALSE(bench.manager->sendRdmNow(kUidA, frame, 9));
  EXPECT_EQ(bench.rdmSentSince(mark), 2u);
  EXPECT_EQ(bench.manager->endpointRoute(kNodeTuid, 1)->rdmCredits, 0);

  ASSERT_TRUE(bench.manager->sendRdm(kUidA, frame, 9, 10'000));
  // A credit query every half second while the endpoint has none.
  mark = bench.socket()->sent.size();
  std::vector<size_t> queries;
  for (int step = 1; step <= 6; ++step) {
    bench.clock.advanceMillis(250);
    bench.steadyNanos += 250'000'000;
    const size_t before = bench.socket()->sent.size();
    bench.manager->tick();
    queries.push_back(bench.idsSince(before, 0x5000, 0x5FFF));
  }
  EXPECT_EQ(queries, (std::vector<size_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(bench.rdmSentSince(mark), 0u);
  EXPECT_EQ(bench.manager->rdmQueueSize(), 1u);

  bench.credits(1, 2, 1);
  mark = bench.socket()->sent.size();
  bench.manager->tick();
  EXPECT_EQ(bench.rdmSentSince(mark), 1u);
  EXPECT_EQ(bench.manager->rdmQueueSize(), 0u);
}

TEST(ProtocolManagerRdmTest, QueuedRequestPastItsDeadlineIsDropped) {
  RdmBench bench;
  bench.tod(1, {kUidA});
  bench.credits(1, 1, 0);
  ASSERT_TRUE(bench.manager->sendRdm(kUidA, rdmFrame(), 1, 1));
  bench.steadyNanos += 1'000'000;
  const size_t mark = bench.socket()->sent.size();
  bench.manager->tick();
  EXPECT_EQ(bench.manager->rdmQueueSize(), 0u);
  bench.credits(1, 1, 1);
  bench.manager->tick();
  EXPECT_EQ(bench.rdmSentSince(mark), 0u);
}

TEST(ProtocolManagerRdmTest, TableIsAskedForAgainAfterFifteenSeconds) {
  RdmBench bench;
  ASSERT_EQ(bench.manager->todRequestCount(), 1u);
  std::vector<int> refreshedAt;
  for (int tenth = 1; tenth <= 320; ++tenth) {
    bench.clock.advanceMillis(100);
    // The node keeps talking, or it would be lost after five seconds with its routes.
    if (tenth % 20 == 0) bench.rdmEndpoint(1);
    const size_t mark = bench.socket()->sent.size();
    bench.manager->tick();
    if (bench.idsSince(mark, 103, 103) > 0) refreshedAt.push_back(tenth);
  }
  EXPECT_EQ(refreshedAt, (std::vector<int>{150, 300}));
}

TEST(ProtocolManagerRdmTest, UidMapFollowsTheLatestTableOfEachEndpoint) {
  RdmBench bench;
  bench.rdmEndpoint(2);
  using Key = ProtocolManager::EndpointKey;
  const Key one{kNodeTuid, 1};
  const Key two{kNodeTuid, 2};

  bench.tod(1, {kUidA, kUidB, kUidA});
  EXPECT_EQ(bench.manager->endpointRoute(kNodeTuid, 1)->uids.size(), 2u);
  bench.tod(2, {kUidB});
  EXPECT_EQ(bench.manager->endpointOfUid(kUidB), two);
  // Endpoint 1 no longer lists B, but B already belongs to endpoint 2.
  bench.tod(1, {kUidA});
  EXPECT_EQ(bench.manager->endpointOfUid(kUidB), two);
  EXPECT_EQ(bench.manager->endpointOfUid(kUidA), one);
  bench.tod(2, {});
  EXPECT_FALSE(bench.manager->endpointOfUid(kUidB));
  EXPECT_EQ(bench.tods.size(), 4u);

  // An endpoint without a route, or without RDM, gets no callback.
  bench.tod(5, {kUidB});
  bench.nodeSays(endpointMessage(3, {{0x0901, u16be(9)}, {0x0905, {0x00}}}));
  bench.tod(3, {kUidB});
  EXPECT_EQ(bench.tods.size(), 4u);
  EXPECT_FALSE(bench.manager->endpointOfUid(kUidB));

  // Losing RDM on endpoint 1 unmaps its UIDs and ends its table refresh.
  const size_t refreshes = bench.manager->todRequestCount();
  bench.rdmEndpoint(1, 0x00);
  EXPECT_FALSE(bench.manager->endpointOfUid(kUidA));
  EXPECT_EQ(bench.manager->todRequestCount(), refreshes - 1);
}

TEST(ProtocolManagerRdmTest, MalformedOrUnroutableRequestsAreRefused) {
  RdmBench bench;
  bench.tod(1, {kUidA});
  std::vector<uint8_t> shortFrame = rdmFrame();
  shortFrame.pop_back();
  std::vector<uint8_t> wrongLength = rdmFrame(2);
  wrongLength[2] = 27;
  struct Case {
    const char* name;
    RdmUidBytes uid;
    std::vector<uint8_t> frame;
    uint32_t timeout;
  };
  const Case cases[] = {
      {"25 bytes", kUidA, shortFrame, 100},
      {"checksum off by one", kUidA, rdmFrame(0, true), 100},
      {"length byte disagrees", kUidA, wrongLength, 100},
      {"zero time-out", kUidA, rdmFrame(), 0},
      {"unknown UID", kUidB, rdmFrame(), 100},
      {"limits not yet known", kUidA, rdmFrame(), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(bench.manager->sendRdm(c.uid, c.frame, 1, c.timeout));
    EXPECT_FALSE(bench.manager->sendRdmNow(c.uid, c.frame, 1));
  }
  EXPECT_EQ(bench.manager->rdmQueueSize(), 0u);
  bench.credits(1, 1, 1);
  EXPECT_TRUE(bench.manager->sendRdm(kUidA, rdmFrame(), 1, 100));
}

}  // namespace
}  // namespace signet
