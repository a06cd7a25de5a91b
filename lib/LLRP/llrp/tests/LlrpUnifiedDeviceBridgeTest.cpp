#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "LlrpTestSupport.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "ProbeReplyLayer.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "UnifiedDeviceManager.h"

namespace {

using namespace OV::LLRP;
using Protocol = UnifiedDevice::Protocol;

const RdmUid kUid1(0x1234, 1);
const RdmUid kUid2(0x1234, 2);
const AcnCid kCidX = llrp_test::cidOf(0x40);
const AcnCid kCidY = llrp_test::cidOf(0x90);
const IPv4 kIpA = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kIpB = IPv4::fromOctets(10, 0, 0, 6);

struct IpChange {
  Uuid uuid;
  std::string oldIp;
  std::string newIp;
};

class LlrpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.setUnifiedDeviceManager(&unified);
    bridge.setRdmDeviceTable(&rdm);
    bridge.setIpChangedCallback(
        [this](const Uuid& uuid, const std::string& oldIp, const std::string& newIp) {
          // Runs with no lock held: another thread can take both.
          std::thread([&] { table.withLock([&] { unified.withLock([] {}); }); }).join();
          ipChanges.push_back({uuid, oldIp, newIp});
        });
    table.setLocalIdentity(RdmUid(0x7FF0, 1), llrp_test::kManagerCid);
    table.setChangeCallback([this](const RdmUid& uid) { changes.push_back(uid); });
    handler.setDiscoveryObserver(&bridge);
  }
  void reply(const RdmUid& uid, const AcnCid& cid, IPv4 from) {
    handler.handle(LlrpLayer(llrp_test::probeReply(uid, cid)), llrp_test::sourceAt(from),
                   scheduler);
  }
  // A copy of the stored device with the UID or CID, for reading outside the lock.
  std::optional<UnifiedDevice> byUid(const RdmUid& uid) {
    return unified.withLock([&]() -> std::optional<UnifiedDevice> {
      if (UnifiedDevice* device = unified.findByRdmUid(uid)) return *device;
      return std::nullopt;
    });
  }
  std::optional<UnifiedDevice> byCid(const AcnCid& cid) {
    return unified.withLock([&]() -> std::optional<UnifiedDevice> {
      if (UnifiedDevice* device = unified.findByCid(cid)) return *device;
      return std::nullopt;
    });
  }
  util::DeviceInfoBase* targetEntry(const RdmUid& uid) {
    return table.withLock([&]() -> util::DeviceInfoBase* {
      return static_cast<LlrpRemoteDeviceInfo*>(table.getRemoteDevice(uid));
    });
  }
  RdmDevice* rdmRecord(const RdmUid& uid) {
    return rdm.withLock([&] { return rdm.getOrCreateRemoteDevice(uid, false); });
  }

  rdm_test::ManualProcessClock clock{9'000'000};
  LlrpDeviceManager table;
  UnifiedDeviceManager unified;
  RdmDeviceInfoManager rdm;
  LlrpUnifiedDeviceBridge bridge{table};
  ProbeReplyHandler handler{table, clock};
  llrp_test::RecordingScheduler scheduler;
  std::vector<IpChange> ipChanges;
  std::vector<RdmUid> changes;
};

TEST_F(LlrpBridgeTest, FirstProbeReplyCreatesADeviceUnderTheRoot) {
  mx::test::CapturedLogLines log;
  reply(kUid1, kCidX, kIpA);
  ASSERT_EQ(unified.deviceCount(), 1u);
  auto device = byUid(kUid1);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->getId().getCid(), kCidX);
  EXPECT_EQ(device->getId().getIp(), kIpA);
  EXPECT_TRUE(device->getId().hasUuid());
  EXPECT_EQ(device->getDeviceInfo(Protocol::LLRP), targetEntry(kUid1));
  unified.withLock([&] {
    UnifiedDevice* stored = unified.findByRdmUid(kUid1);
    EXPECT_EQ(stored->getParent(), unified.getRootDevice());
    EXPECT_EQ(unified.findByIp(kIpA), stored);
  });
  const auto added = llrp_test::recordsWith(log, "LLRP: device added as child of root device");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(llrp_test::field(added[0], "ip"), "10.0.0.5");
  EXPECT_EQ(added[0].value("event", ""), "protocol.llrp.device_found");
  EXPECT_EQ(table.copyRemoteDevice(kUid1)->info().link, nullptr);
  EXPECT_EQ(changes, std::vector<RdmUid>{kUid1});

  reply(kUid1, kCidX, kIpA);
  EXPECT_EQ(unified.deviceCount(), 1u);
  EXPECT_EQ(changes.size(), 1u) << "nothing changed";
  EXPECT_TRUE(ipChanges.empty());
}

TEST_F(LlrpBridgeTest, ANewAddressIsReindexedAndReportedOnce) {
  reply(kUid1, kCidX, kIpA);
  const Uuid uuid = byUid(kUid1)->getId().getUuid();
  reply(kUid1, kCidX, kIpB);
  reply(kUid1, kCidX, kIpB);
  ASSERT_EQ(ipChanges.size(), 1u);
  EXPECT_EQ(ipChanges[0].uuid, uuid);
  EXPECT_EQ(ipChanges[0].oldIp, "10.0.0.5");
  EXPECT_EQ(ipChanges[0].newIp, "10.0.0.6");
  EXPECT_EQ(llrpIpChangedActivityText("Spot 1", ipChanges[0].oldIp, ipChanges[0].newIp),
            "Device Spot 1 IP changed from 10.0.0.5 to 10.0.0.6 (detected via LLRP probe)");
  unified.withLock([&] {
    EXPECT_EQ(unified.findByIp(kIpA), nullptr);
    ASSERT_NE(unified.findByIp(kIpB), nullptr);
    EXPECT_EQ(unified.findByIp(kIpB)->getId().getUuid(), uuid);
  });
}

struct IdentityCase {
  const char* name;
  RdmUid secondUid;
  AcnCid secondCid;
  const char* warning;
  // The second device's identity.
  RdmUid expectUid;
  AcnCid expectCid;
};

TEST_F(LlrpBridgeTest, ConflictingKeysAreLeftZeroOnTheNewDevice) {
  const std::vector<IdentityCase> cases = {
      {"CID of another UID", kUid2, kCidX,
       "LLRP: duplicate CID belongs to another RDM UID, ignoring CID for unified identity", kUid2,
       zeroCid()},
      {"UID of another CID", kUid1, kCidY,
       "LLRP: duplicate RDM UID belongs to another CID, ignoring RDM UID for unified identity",
       RdmUid(), kCidY},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    table.clearRemoteDevices();
    unified.clear();
    reply(kUid1, kCidX, kIpA);
    mx::test::CapturedLogLines log;
    // The second target's table key is its UID: a second UID or the same one again.
    handler.handle(LlrpLayer(llrp_test::probeReply(c.secondUid, c.secondCid)),
                   llrp_test::sourceAt(kIpB), scheduler);
    EXPECT_EQ(unified.deviceCount(), 2u);
    const auto warnings = llrp_test::recordsWith(log, c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].value("event", ""), "protocol.llrp.device_found");
    auto first = byUid(kUid1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getId().getCid(), kCidX) << "the first device keeps its keys";
    std::optional<UnifiedDevice> second = unified.withLock([&]() -> std::optional<UnifiedDevice> {
      if (UnifiedDevice* device = unified.findByIp(kIpB)) return *device;
      return std::nullopt;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getId().getRdmUid(), c.expectUid);
    EXPECT_EQ(second->getId().getCid(), c.expectCid);
  }
}

TEST_F(LlrpBridgeTest, AnOrphanIsReattachedToTheRootAtTheNextReply) {
  reply(kUid1, kCidX, kIpA);
  unified.withLock([&] {
    UnifiedDevice* device = unified.findByRdmUid(kUid1);
    ASSERT_TRUE(unified.getRootDevice()->removeChild(device));
    ASSERT_EQ(device->getParent(), nullptr);
  });
  mx::test::CapturedLogLines log;
  reply(kUid1, kCidX, kIpA);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: reattached orphaned UnifiedDevice to root").size(),
            1u);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: repaired existing UnifiedDevice").size(), 1u);
  unified.withLock(
      [&] { EXPECT_EQ(unified.findByRdmUid(kUid1)->getParent(), unified.getRootDevice()); });
  EXPECT_EQ(changes.size(), 2u) << "the repair changed the model";
}

TEST_F(LlrpBridgeTest, AnRdmAnswerFromAnUnknownUidCreatesADeviceOffTheRoot) {
  RdmDevice* record = rdmRecord(kUid2);
  mx::test::CapturedLogLines log;
  bridge.onRdmResponse(kUid2, llrp_test::sourceAt(kIpB), *record, kCidY);
  auto device = byUid(kUid2);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->getId().getIp(), kIpB);
  EXPECT_EQ(device->getId().getCid(), kCidY);
  EXPECT_EQ(device->getDeviceInfo(Protocol::RDM), record);
  EXPECT_FALSE(device->hasProtocol(Protocol::LLRP));
  EXPECT_EQ(device->getParent(), nullptr);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: creating new UnifiedDevice").size(), 1u);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: added RDM protocol to UnifiedDevice").size(), 1u);

  // The target's probe reply then joins the same device and hangs it under the root.
  reply(kUid2, kCidY, kIpB);
  EXPECT_EQ(unified.deviceCount(), 1u);
  device = byUid(kUid2);
  EXPECT_EQ(device->getDeviceInfo(Protocol::LLRP), targetEntry(kUid2));
  EXPECT_EQ(device->getDeviceInfo(Protocol::RDM), record);
  EXPECT_NE(device->getParent(), nullptr);
}

TEST_F(LlrpBridgeTest, AnRdmAnswerCopiesIdentifyAndLinksTheTarget) {
  reply(kUid1, kCidX, kIpA);
  RdmDevice* record = rdmRecord(kUid1);
  rdm.withLock([&] { record->identify = 1; });
  bridge.onRdmResponse(kUid1, llrp_test::sourceAt(kIpA), *record, kCidX);
  auto target = table.copyRemoteDevice(kUid1);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->identify);
  ASSERT_TRUE(target->rdmLink);
  EXPECT_EQ(target->rdmLink->uid, kUid1);
  EXPECT_EQ(target->rdmLink->rdmTableChangeCounter, rdm.changeCounter());
  EXPECT_EQ(byUid(kUid1)->getDeviceInfo(Protocol::RDM), record);

  rdm.withLock([&] { record->identify = 0; });
  bridge.onRdmResponse(kUid1, llrp_test::sourceAt(kIpA), *record, kCidX);
  EXPECT_FALSE(table.copyRemoteDevice(kUid1)->identify);
  EXPECT_EQ(unified.deviceCount(), 1u);
}

TEST_F(LlrpBridgeTest, WithoutAUnifiedManagerNothingHappens) {
  LlrpDeviceManager otherTable;
  otherTable.setLocalIdentity(RdmUid(0x7FF0, 1), llrp_test::kManagerCid);
  LlrpUnifiedDeviceBridge idle(otherTable);
  ProbeReplyHandler otherHandler(otherTable, clock);
  otherHandler.setDiscoveryObserver(&idle);
  otherHandler.handle(LlrpLayer(llrp_test::probeReply(kUid1, kCidX)), llrp_test::sourceAt(kIpA),
                      scheduler);
  EXPECT_EQ(otherTable.remoteDeviceCount(), 1u);
  RdmDevice* record = rdmRecord(kUid1);
  idle.onRdmResponse(kUid1, llrp_test::sourceAt(kIpA), *record, kCidX);
  EXPECT_EQ(unified.deviceCount(), 0u);
}

TEST_F(LlrpBridgeTest, ARefusedDeviceIsLoggedAndTheNextReplyTriesAgain) {
  // Another protocol's device holds the address; a target without CID may not share it.
  const Uuid other = UnifiedDeviceId::generateUuid();
  ASSERT_TRUE(unified.addDevice(UnifiedDevice(UnifiedDeviceId(other, kIpA, RdmUid(), zeroCid()))));
  mx::test::CapturedLogLines log;
  reply(kUid1, zeroCid(), kIpA);
  EXPECT_EQ(llrp_test::recordsWith(log, "LLRP: failed to add UnifiedDevice").size(), 1u);
  EXPECT_EQ(table.remoteDeviceCount(), 1u);
  EXPECT_FALSE(byUid(kUid1));

  unified.withLock([&] { unified.removeDevice(nullptr, unified.findByUuid(other)); });
  reply(kUid1, zeroCid(), kIpA);
  EXPECT_TRUE(byUid(kUid1));
}

}  // namespace
