#include <gtest/gtest.h>

#include "LlrpDeviceManager.h"
#include "LlrpTestSupport.h"
#include "ProbeReplyLayer.h"
#include "ProbeRequestLayer.h"
#include "RdmTestSupport.h"
#include "UnifiedDeviceManager.h"

namespace {

using namespace OV::LLRP;
using llrp_test::RecordingScheduler;

const RdmUid kLocal(0x7FF0, 0x100);
const IPv4 kProbingManagerIp = IPv4::fromOctets(10, 0, 0, 2);
const IPv4 kOwnIp = IPv4::fromOctets(10, 0, 0, 1);

class ProbeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LlrpLocalDeviceInfo local;
    local.uid = kLocal;
    local.cid = llrp_test::kTargetCid;
    local.ipv4 = kOwnIp;
    local.hardwareAddress = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    local.componentType = 3;
    table.setLocalDevice(local);
  }
  std::vector<llrp_test::SentDatagram> deliver(const std::vector<uint8_t>& bytes,
                                               IPv4 from = kProbingManagerIp) {
    RecordingScheduler scheduler;
    handler.handle(LlrpLayer(bytes), llrp_test::sourceAt(from), scheduler);
    return scheduler.sent();
  }

  LlrpDeviceManager table;
  ProbeRequestHandler handler{table};
};

struct FilterCase {
  const char* name;
  std::vector<uint8_t> request;
  bool identifying;
  bool broker;
  bool answered;
};

TEST_F(ProbeRequestTest, RangeFilterAndKnownUidsDecideTheReply) {
  const RdmUid all0(0, 0), allF(0xFFFF, 0xFFFFFFFF);
  const RdmUid below(0x7FF0, 0xFF), above(0x7FF0, 0x101);
  auto truncated = llrp_test::probeRequest(all0, allF, 0, 7, {RdmUid(1, 1), kLocal});
  truncated.resize(truncated.size() - 1);  // the second known UID is cut short
  auto overstated = llrp_test::probeRequest(all0, allF, 0, 7, {kLocal});
  overstated.resize(84);  // the LLRP length still counts one known UID
  const std::vector<FilterCase> cases = {
      {"whole range", llrp_test::probeRequest(all0, allF, 0), false, false, true},
      {"range ends one below", llrp_test::probeRequest(all0, below, 0), false, false, false},
      {"range starts one above", llrp_test::probeRequest(above, allF, 0), false, false, false},
      {"range of the local UID only", llrp_test::probeRequest(kLocal, kLocal, 0), false, false,
       true},
      {"manufacturer compares first",
       llrp_test::probeRequest(RdmUid(0x7FEF, 0xFFFFFFFF), RdmUid(0x7FF0, 0), 0), false, false,
       false},
      {"filter 2, not a broker", llrp_test::probeRequest(all0, allF, 2), false, false, false},
      {"filter 2, broker", llrp_test::probeRequest(all0, allF, 2), false, true, true},
      {"filter 1, idle", llrp_test::probeRequest(all0, allF, 1), false, false, true},
      {"filter 1, identifying", llrp_test::probeRequest(all0, allF, 1), true, false, false},
      {"known UIDs list the local UID",
       llrp_test::probeRequest(all0, allF, 0, 7, {RdmUid(1, 1), kLocal}), false, false, false},
      {"known UIDs without it", llrp_test::probeRequest(all0, allF, 0, 7, {RdmUid(1, 1)}), false,
       false, true},
      {"known UID cut short is not read", truncated, false, false, true},
      {"stated known UID missing from the bytes", overstated, false, false, true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    table.withLock([&] {
      table.getLocalDevice()->identify = c.identifying;
      table.getLocalDevice()->broker = c.broker;
    });
    EXPECT_EQ(deliver(c.request).size(), c.answered ? 1u : 0u);
  }
}

TEST_F(ProbeRequestTest, ReplyCopiesTransactionAndAddressesTheAskingManager) {
  const auto sent =
      deliver(llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, 7));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "response");
  const std::vector<uint8_t>& reply = sent[0].bytes;
  ASSERT_EQ(reply.size(), 83u);
  const LlrpLayer layer(reply);
  EXPECT_EQ(layer.vector(), VECTOR_LLRP_PROBE_REPLY);
  EXPECT_EQ(layer.transactionNumber(), 7u);
  EXPECT_EQ(layer.destinationCid(), llrp_test::kManagerCid);
  EXPECT_EQ(layer.senderCid(), llrp_test::kTargetCid);
  EXPECT_EQ(readRdmUid(reply, OFFSET_TARGET_UID), kLocal);
  EXPECT_EQ(llrp_test::hex(std::span(reply).subspan(OFFSET_HARDWARE_ADDRESS, 6)), "02aabbccddee");
  EXPECT_EQ(reply[OFFSET_COMPONENT_TYPE], 3);
}

TEST_F(ProbeRequestTest, ObserverHearsEveryRequestBeforeFilteringAndShortOnesAreDropped) {
  std::vector<std::pair<IPv4, uint32_t>> heard;
  handler.setRequestObserver([&](const ConnectionInfo& source, uint32_t transaction) {
    heard.push_back({source.sourceIp, transaction});
  });
  // Our own request comes back from our own address: heard, not answered.
  EXPECT_TRUE(
      deliver(llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, 11), kOwnIp)
          .empty());
  EXPECT_TRUE(deliver(llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0, 1), 0, 12)).empty());

  mx::test::CapturedLogLines log;
  auto shortRequest = llrp_test::probeRequest(RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, 13);
  shortRequest.resize(83);
  EXPECT_TRUE(deliver(shortRequest).empty());
  const auto warnings = llrp_test::recordsWith(log, "LLRP: dropping short probe request");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(llrp_test::field(warnings[0], "len"), "83");
  EXPECT_EQ(heard, (std::vector<std::pair<IPv4, uint32_t>>{
                       {kOwnIp, 11}, {kProbingManagerIp, 12}, {kProbingManagerIp, 13}}));
}

TEST_F(ProbeRequestTest, WithABackoffRepliesWaitTheirDrawnTimeOnePerManager) {
  int64_t now = 5'000'000;
  std::vector<int64_t> draws;
  handler.setReplyBackoff(
      ProbeRequestHandler::kStandardBackoffMicros, [&] { return now; },
      [&](int64_t maximum) {
        draws.push_back(maximum);
        return int64_t(400'000);
      });
  const RdmUid all0(0, 0), allF(0xFFFF, 0xFFFFFFFF);
  EXPECT_TRUE(deliver(llrp_test::probeRequest(all0, allF, 0, 7)).empty());
  // The same manager asks again before the reply left: still one reply, the newer one.
  now += 100'000;
  EXPECT_TRUE(deliver(llrp_test::probeRequest(all0, allF, 0, 8)).empty());
  EXPECT_TRUE(
      deliver(llrp_test::probeRequest(all0, allF, 0, 20, {}, llrp_test::cidOf(0xB0))).empty());
  EXPECT_EQ(handler.waitingReplyCount(), 2u);
  EXPECT_EQ(draws, (std::vector<int64_t>{1'500'000, 1'500'000}));

  RecordingScheduler scheduler;
  now = 5'399'999;
  handler.sendDueReplies(scheduler);
  EXPECT_TRUE(scheduler.sent().empty());
  now = 5'400'000;
  handler.sendDueReplies(scheduler);
  ASSERT_EQ(scheduler.sent().size(), 1u);
  EXPECT_EQ(LlrpLayer(scheduler.sent()[0].bytes).transactionNumber(), 8u);
  EXPECT_EQ(LlrpLayer(scheduler.sent()[0].bytes).destinationCid(), llrp_test::kManagerCid);
  now = 5'500'000;
  handler.sendDueReplies(scheduler);
  ASSERT_EQ(scheduler.sent().size(), 2u);
  EXPECT_EQ(LlrpLayer(scheduler.sent()[1].bytes).destinationCid(), llrp_test::cidOf(0xB0));
  EXPECT_EQ(handler.waitingReplyCount(), 0u);

  // Requests from more managers than may wait are not answered.
  for (uint8_t i = 0; i < ProbeRequestHandler::kMaxWaitingReplies + 4; ++i) {
    deliver(llrp_test::probeRequest(all0, allF, 0, i, {}, llrp_test::cidOf(uint8_t(0x80 + i))));
  }
  EXPECT_EQ(handler.waitingReplyCount(), ProbeRequestHandler::kMaxWaitingReplies);

  now += 1'000'000;
  handler.sendDueReplies(scheduler);
  ASSERT_EQ(handler.waitingReplyCount(), 0u);

  // The default draw stays within the back-off.
  handler.setReplyBackoff(1'000, [&] { return now; });
  for (int i = 0; i < 50; ++i) {
    deliver(llrp_test::probeRequest(all0, allF, 0, 1, {}, llrp_test::cidOf(uint8_t(i))));
    now += 1'000;
    RecordingScheduler drained;
    handler.sendDueReplies(drained);
    ASSERT_EQ(handler.waitingReplyCount(), 0u);
  }
}

// Counts probe replies and answers what the test says.
class FakeObserver : public ILlrpDiscoveryObserver {
 public:
  bool onProbeReply(const RdmUid& uid, LlrpRemoteDevice&) override {
    replies.push_back(uid);
    return answer;
  }
  void onRdmResponse(const RdmUid&, const ConnectionInfo&, RdmDevice&, const AcnCid&) override {}
  std::vector<RdmUid> replies;
  bool answer = false;
};

class ProbeReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.setLocalIdentity(RdmUid(0x7FF0, 1), llrp_test::kManagerCid);
    table.setChangeCallback([this](const RdmUid& uid) { changes.push_back(uid); });
    handler.setDiscoveryObserver(&observer);
    handler.setStatisticsReporter(&reporter);
  }
  void deliver(const std::vector<uint8_t>& bytes, IPv4 from) {
    handler.handle(LlrpLayer(bytes), llrp_test::sourceAt(from), scheduler);
  }

  rdm_test::ManualProcessClock clock{5'000'000};
  LlrpDeviceManager table;
  ProbeReplyHandler handler{table, clock};
  FakeObserver observer;
  llrp_test::CountingReporter reporter;
  RecordingScheduler scheduler;
  std::vector<RdmUid> changes;
};

TEST_F(ProbeReplyTest, ReplyFillsTheRecordAndNewTargetsOrChangesCallBack) {
  const RdmUid uid(0x1234, 1);
  deliver(llrp_test::probeReply(uid, llrp_test::kTargetCid, 2), IPv4::fromOctets(10, 0, 0, 5));
  auto record = table.copyRemoteDevice(uid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uid, uid);
  EXPECT_EQ(record->cid, llrp_test::kTargetCid);
  EXPECT_EQ(record->ipv4, IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(record->connection().sourceIp, IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(record->hardwareAddress, (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(record->componentType, 2);
  EXPECT_EQ(record->lastSeen, 5'000'000);
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  EXPECT_EQ(changes, std::vector<RdmUid>{uid}) << "a new target";

  clock.advance(1000);
  deliver(llrp_test::probeReply(uid, llrp_test::kTargetCid, 2), IPv4::fromOctets(10, 0, 0, 6));
  EXPECT_EQ(table.remoteDeviceCount(), 1u);
  EXPECT_EQ(table.copyRemoteDevice(uid)->lastSeen, 5'001'000);
  EXPECT_EQ(table.copyRemoteDevice(uid)->ipv4, IPv4::fromOctets(10, 0, 0, 6));
  EXPECT_EQ(changes.size(), 1u) << "neither new nor changed";

  observer.answer = true;
  deliver(llrp_test::probeReply(uid, llrp_test::kTargetCid, 2), IPv4::fromOctets(10, 0, 0, 6));
  EXPECT_EQ(changes.size(), 2u) << "the observer changed the unified model";
  EXPECT_EQ(observer.replies.size(), 3u);
  EXPECT_EQ(reporter.count("received-packet LLRP"), 3u);
}

TEST_F(ProbeReplyTest, ShortReplyIsDroppedWithOneWarning) {
  mx::test::CapturedLogLines log;
  auto bytes = llrp_test::probeReply(RdmUid(0x1234, 1));
  bytes.resize(82);
  deliver(bytes, IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(table.remoteDeviceCount(), 0u);
  EXPECT_TRUE(observer.replies.empty());
  const auto warnings = llrp_test::recordsWith(log, "LLRP: dropping short probe reply");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(llrp_test::field(warnings[0], "len"), "82");
}

// Garbage that passes the root layer's checks makes no target: a probe reply is exactly its
// length, carries its own inner vector and names a real UID. A flood of it writes one record.
TEST_F(ProbeReplyTest, MalformedRepliesMakeNoTargetAndAreLoggedOnce) {
  mx::test::CapturedLogLines log;
  auto longer = llrp_test::probeReply(RdmUid(0x1234, 1));
  longer.push_back(0);
  auto wrongVector = llrp_test::probeReply(RdmUid(0x1234, 2));
  wrongVector[OFFSET_INNER_VECTOR] = 0x7E;
  for (int i = 0; i < 500; ++i) {
    for (const auto& bytes : {longer, wrongVector, llrp_test::probeReply(RdmUid()),
                              llrp_test::probeReply(RdmUid(0xFFFF, 0xFFFFFFFF)),
                              llrp_test::probeReply(RdmUid(0x1234, 0xFFFFFFFF))})
      deliver(bytes, IPv4::fromOctets(10, 0, 0, 5));
  }
  EXPECT_EQ(table.remoteDeviceCount(), 0u);
  EXPECT_TRUE(observer.replies.empty());
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: dropping malformed probe reply").size(), 1u);
  deliver(llrp_test::probeReply(RdmUid(0x1234, 3)), IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(table.remoteDeviceCount(), 1u);
}

TEST_F(ProbeReplyTest, ExpiryMarksTargetsSilentOnceAfterTheTimeOut) {
  const RdmUid uid(0x1234, 1);
  deliver(llrp_test::probeReply(uid), IPv4::fromOctets(10, 0, 0, 5));
  table.setTimeoutMs(20000);
  mx::test::CapturedLogLines log;
  table.checkDevicesForTimeouts(5'000'000 + 20'000'000);
  EXPECT_EQ(table.copyRemoteDevice(uid)->state, util::DeviceInfoBase::Answering);
  table.checkDevicesForTimeouts(5'000'000 + 20'000'001);
  EXPECT_EQ(table.copyRemoteDevice(uid)->state, util::DeviceInfoBase::Silent);
  table.checkDevicesForTimeouts(5'000'000 + 90'000'000);
  const auto warnings = llrp_test::recordsWith(log, "LLRP device timed out");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("event", ""), "protocol.llrp.device_found");
  EXPECT_EQ(llrp_test::field(warnings[0], "uid"), "1234:1");

  // The next reply brings it back.
  deliver(llrp_test::probeReply(uid), IPv4::fromOctets(10, 0, 0, 5));
  EXPECT_EQ(table.copyRemoteDevice(uid)->state, util::DeviceInfoBase::Answering);
}

TEST(LlrpDeviceManager, ClearDetachesEveryTargetFirstAndCountsEvenWhenEmpty) {
  LlrpDeviceManager table;
  UnifiedDeviceManager unified;
  table.setUnifiedDeviceManager(&unified);
  EXPECT_EQ(table.changeCounter(), 0u);
  table.clearRemoteDevices();
  EXPECT_EQ(table.changeCounter(), 1u);

  bool inserted = false;
  LlrpRemoteDevice* record =
      table.withLock([&] { return table.getOrInsertRemoteDevice(RdmUid(0x1234, 1), inserted); });
  ASSERT_TRUE(inserted);
  UnifiedDevice device(
      UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), RdmUid(0x1234, 1), zeroCid()));
  device.addDevice(UnifiedDevice::Protocol::LLRP, static_cast<LlrpRemoteDeviceInfo*>(record));
  ASSERT_TRUE(unified.addDevice(device));
  const uint32_t counter = table.changeCounter();
  EXPECT_TRUE(table.lockLlrpInfo(static_cast<LlrpRemoteDeviceInfo*>(record), counter));
  // The identify operation writes through the locked reference.
  if (auto locked = table.lockLlrpInfo(static_cast<LlrpRemoteDeviceInfo*>(record), counter)) {
    locked->identify = true;
  }
  EXPECT_TRUE(table.copyLlrpInfo(static_cast<LlrpRemoteDeviceInfo*>(record), counter)->identify);
  EXPECT_FALSE(table.lockLlrpInfo(static_cast<LlrpRemoteDeviceInfo*>(record), counter + 1));
  LlrpRemoteDeviceInfo stranger;
  EXPECT_FALSE(table.lockLlrpInfo(&stranger, counter)) << "not one of this table's records";

  table.clearRemoteDevices();
  EXPECT_EQ(table.changeCounter(), counter + 1);
  // No unified device points into the cleared table (ASan reports a read of a freed record).
  unified.withLock([&] {
    UnifiedDevice* stored = unified.findByRdmUid(RdmUid(0x1234, 1));
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->hasProtocol(UnifiedDevice::Protocol::LLRP));
  });
  // A reference resolved before the clear is stale.
  EXPECT_FALSE(table.lockLlrpInfo(static_cast<LlrpRemoteDeviceInfo*>(record), counter));
  EXPECT_FALSE(table.copyLlrpInfo(static_cast<LlrpRemoteDeviceInfo*>(record), counter));
}

}  // namespace
