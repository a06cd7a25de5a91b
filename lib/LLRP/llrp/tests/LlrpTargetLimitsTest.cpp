// What outside LLRP input can and cannot make the manager role do: probe replies and RDM
// answers addressed to another manager change nothing, malformed replies create no target,
// the target table stays within its capacity, and newly seen targets are announced (and so
// polled) no faster than the notice rate.

#include <gtest/gtest.h>

#include "LlrpDeviceManager.h"
#include "LlrpTestSupport.h"
#include "ProbeReplyLayer.h"
#include "RdmTestSupport.h"
#include "UnifiedDeviceManager.h"

namespace {

using namespace OV::LLRP;

const IPv4 kTargetIp = IPv4::fromOctets(10, 0, 0, 5);

std::vector<uint8_t> replyTo(const RdmUid& uid, const AcnCid& destination) {
  std::vector<uint8_t> bytes(PROBE_REPLY_LENGTH);
  writeProbeReply(bytes, {llrp_test::kTargetCid, destination, 0},
                  {uid, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0xFF});
  return bytes;
}

class LlrpTargetLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.setLocalIdentity(RdmUid(0x7FF0, 1), llrp_test::kManagerCid);
    table.setChangeCallback([this](const RdmUid& uid) { notices.push_back(uid); });
  }
  void deliver(const std::vector<uint8_t>& bytes) {
    handler.handle(LlrpLayer(bytes), llrp_test::sourceAt(kTargetIp), scheduler);
  }
  void deliverTargets(uint32_t first, uint32_t count) {
    for (uint32_t id = first; id < first + count; ++id) {
      deliver(replyTo(RdmUid(0x1234, id), llrp_test::kManagerCid));
    }
  }
  void advanceMicros(int64_t micros) {
    steady += micros;
    clock.advance(micros);
  }

  int64_t steady = 1'000'000;
  rdm_test::ManualProcessClock clock{5'000'000};
  LlrpDeviceManager table{[this] { return steady; }};
  ProbeReplyHandler handler{table, clock};
  llrp_test::RecordingScheduler scheduler;
  std::vector<RdmUid> notices;
};

TEST_F(LlrpTargetLimitsTest, OnlyWellFormedRepliesToOurProbesMakeTargets) {
  const AcnCid otherManager = llrp_test::cidOf(0x70);
  deliver(replyTo(RdmUid(0x1234, 1), otherManager));
  EXPECT_EQ(table.remoteDeviceCount(), 0u) << "another manager's reply";
  deliver(replyTo(RdmUid(0x1234, 2), LLRP_BROADCAST_CID));
  EXPECT_TRUE(table.copyRemoteDevice(RdmUid(0x1234, 2))) << "the broadcast CID is everyone's";

  struct Lie {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  for (const Lie& lie : {Lie{"LLRP length shorter than a reply", 41, 40},
                         Lie{"LLRP length past the datagram", 41, 0xF0},
                         Lie{"inner length shorter than a reply", 68, 10},
                         Lie{"inner length past the datagram", 68, 0x40},
                         Lie{"inner vector not a probe reply's", 69, 0x02}}) {
    SCOPED_TRACE(lie.name);
    std::vector<uint8_t> bytes = replyTo(RdmUid(0x1234, 3), llrp_test::kManagerCid);
    bytes[lie.offset] = lie.value;
    deliver(bytes);
    EXPECT_FALSE(table.copyRemoteDevice(RdmUid(0x1234, 3)));
  }
  EXPECT_EQ(notices, std::vector<RdmUid>{RdmUid(0x1234, 2)});
}

TEST_F(LlrpTargetLimitsTest, AFullTableRefusesNewTargetsWithOneWarningPerIntervalAndNeverGrows) {
  table.setTimeoutMs(20000);
  deliverTargets(1, LlrpDeviceManager::kCapacity);
  ASSERT_EQ(table.remoteDeviceCount(), LlrpDeviceManager::kCapacity);

  mx::test::CapturedLogLines log;
  deliverTargets(1000, 11);
  EXPECT_EQ(table.remoteDeviceCount(), LlrpDeviceManager::kCapacity);
  EXPECT_FALSE(table.copyRemoteDevice(RdmUid(0x1234, 1000)));
  EXPECT_EQ(llrp_test::recordsWith(log, "").size(), 1u);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP target table full (300 targets): new target refused")
                .size(),
            1u);
  advanceMicros(LlrpDeviceManager::kFullWarningIntervalMicros);
  deliverTargets(2000, 1);
  EXPECT_EQ(llrp_test::recordsWith(log,
                                   "LLRP target table full (300 targets): new target refused "
                                   "(10 similar warnings suppressed)")
                .size(),
            1u);

  // Targets that fell silent make room for new ones, the longest silent first; the change
  // counter tells resolved devices that a record went.
  deliverTargets(1, 299);  // all but 1234:12c answer again
  advanceMicros(20'000'001);
  deliverTargets(1, 1);  // 1234:1 answers last, just before the expiry
  table.checkDevicesForTimeouts(clock.nowMicros());
  const uint32_t counter = table.changeCounter();
  deliverTargets(3000, 2);
  EXPECT_EQ(table.remoteDeviceCount(), LlrpDeviceManager::kCapacity);
  EXPECT_TRUE(table.copyRemoteDevice(RdmUid(0x1234, 3000)));
  EXPECT_TRUE(table.copyRemoteDevice(RdmUid(0x1234, 3001)));
  EXPECT_FALSE(table.copyRemoteDevice(RdmUid(0x1234, 300))) << "silent longest";
  EXPECT_TRUE(table.copyRemoteDevice(RdmUid(0x1234, 1))) << "answering";
  EXPECT_EQ(table.changeCounter(), counter + 2);
}

TEST_F(LlrpTargetLimitsTest, EvictionDetachesTheRecordFromItsUnifiedDevice) {
  UnifiedDeviceManager unified;
  table.setUnifiedDeviceManager(&unified);
  deliverTargets(1, LlrpDeviceManager::kCapacity);
  LlrpRemoteDevice* record = table.getRemoteDevice(RdmUid(0x1234, 1));
  ASSERT_NE(record, nullptr);
  UnifiedDevice device(
      UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), RdmUid(0x1234, 1), zeroCid()));
  device.addDevice(UnifiedDevice::Protocol::LLRP, static_cast<LlrpRemoteDeviceInfo*>(record));
  ASSERT_TRUE(unified.addDevice(device));
  table.setTimeoutMs(20000);
  advanceMicros(20'000'001);
  deliverTargets(2, LlrpDeviceManager::kCapacity - 1);
  table.checkDevicesForTimeouts(clock.nowMicros());
  deliverTargets(5000, 1);
  EXPECT_FALSE(table.copyRemoteDevice(RdmUid(0x1234, 1)));
  // No unified device points at the freed record (ASan reports a read of it).
  unified.withLock([&] {
    UnifiedDevice* stored = unified.findByRdmUid(RdmUid(0x1234, 1));
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->hasProtocol(UnifiedDevice::Protocol::LLRP));
  });
}

TEST_F(LlrpTargetLimitsTest, NewTargetsAreAnnouncedAtTheNoticeRate) {
  constexpr uint32_t kBurst = LlrpDeviceManager::kNoticeBurst;
  constexpr uint32_t kRate = LlrpDeviceManager::kNoticesPerSecond;
  deliverTargets(1, 100);
  EXPECT_EQ(table.remoteDeviceCount(), 100u) << "every target is recorded at once";
  EXPECT_EQ(notices.size(), kBurst);
  EXPECT_EQ(table.pendingNoticeCount(), 100u - kBurst);
  // A target that answers again while it waits keeps its one place.
  deliverTargets(kBurst + 1, 1);
  EXPECT_EQ(table.pendingNoticeCount(), 100u - kBurst);

  table.releasePendingNotices();
  EXPECT_EQ(notices.size(), kBurst) << "no time has passed";
  advanceMicros(1'000'000);
  table.releasePendingNotices();
  ASSERT_EQ(notices.size(), kBurst + kRate);
  EXPECT_EQ(notices[kBurst], RdmUid(0x1234, kBurst + 1)) << "oldest first";
  // Released a tenth of a second at a time, the notices keep to the rate.
  for (int step = 0; step < 50; ++step) {
    advanceMicros(100'000);
    table.releasePendingNotices();
  }
  EXPECT_EQ(notices.size(), kBurst + 6 * kRate);
  for (int step = 0; step < 50; ++step) {
    advanceMicros(100'000);
    table.releasePendingNotices();
  }
  EXPECT_EQ(notices.size(), 100u);
  EXPECT_EQ(table.pendingNoticeCount(), 0u);

  // The burst refills while nothing is new; once it is spent again, a lone new target
  // waits for its token too.
  advanceMicros(int64_t(kBurst / kRate + 1) * 1'000'000);
  deliverTargets(500, kBurst + 1);
  EXPECT_EQ(notices.size(), 100u + kBurst);
  table.clearRemoteDevices();
  EXPECT_EQ(table.pendingNoticeCount(), 0u) << "a cleared target is announced no more";
}

}  // namespace
