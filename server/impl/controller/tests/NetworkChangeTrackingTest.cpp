#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "ControllerTestWorld.h"
#include "StructuredLogRecords.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::Contains;
using ::testing::Not;

constexpr Uuid kTrackingUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                                0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr Uuid kChildUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                             0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0x01};
constexpr const char* kTrackingId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
const IPv4 kOld = IPv4::fromOctets(10, 0, 0, 7);

class NetworkChangeTrackingTest : public ::testing::Test {
 protected:
  NetworkChangeTrackingTest() : world([this] { return now; }) {}

  // The device at kOld; a Tolvex node also has its client there.
  UnifiedDevice* addDevice(bool tolvex) {
    UnifiedDevice device(UnifiedDeviceId(kTrackingUuid, kOld, RdmUid{0x7a70, 1}, AcnCid{}));
    device.addDevice(UnifiedDevice::Protocol::ARTNET, nullptr);
    if (tolvex) {
      device.addDevice(UnifiedDevice::Protocol::TOLVEX, &tolvexInfo);
      world.managers.tolvex.addDevice("10.0.0.7", 80, "");
    }
    EXPECT_TRUE(world.managers.unified.addDevice(device));
    return stored();
  }
  UnifiedDevice* stored() { return world.managers.unified.findByUuid(kTrackingUuid); }
  // What discovery does when it sees the device elsewhere.
  void discoveredAt(IPv4 address) {
    UnifiedDevice* device = stored();
    const IPv4 old = device->getId().getIp();
    device->setIp(address);
    world.managers.unified.setDeviceIp(device, old, address);
  }
  std::string address() { return StringFunctions::ipv4ToString(stored()->getId().getIp()); }

  int64_t now = 5'000'000'000;
  ControllerWorld world;
  tolvex::TolvexDeviceInfo tolvexInfo;
};

TEST_F(NetworkChangeTrackingTest, DhcpResolvesAtAnyOtherAddressAndStaticOnlyAtTheNewOne) {
  struct Row {
    bool dhcp;
    std::vector<IPv4> seen;  // the addresses discovery shows, one per tick
    size_t resolvedAt;       // index into `seen`
  };
  const IPv4 zero;
  const IPv4 other = IPv4::fromOctets(10, 0, 0, 99);
  const IPv4 wanted = IPv4::fromOctets(10, 0, 0, 50);
  for (const Row& row : {Row{true, {kOld, zero, other}, 2}, Row{false, {kOld, other, wanted}, 2}}) {
    SCOPED_TRACE(row.dhcp ? "DHCP" : "static");
    world.managers.unified.clear();
    addDevice(false);
    if (row.dhcp)
      world.controller.trackPendingDhcpChange(kTrackingId, "10.0.0.7", false);
    else
      world.controller.trackPendingNetworkChangeConfirmation(
          {kTrackingId, "10.0.0.7", "10.0.0.50", "255.255.255.0", false, false});
    CapturedLogLines log;
    for (size_t i = 0; i < row.seen.size(); ++i) {
      discoveredAt(row.seen[i]);
      world.controller.tick();
      EXPECT_EQ(world.controller.hasPendingNetworkChange(kTrackingId), i < row.resolvedAt) << i;
    }
    const auto resolved = structuredRecords(log, "IP change resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0]["metadata"].value("type", ""), row.dhcp ? "DHCP" : "static");
    EXPECT_EQ(resolved[0]["metadata"].value("oldIp", ""), "10.0.0.7");
    EXPECT_EQ(resolved[0]["metadata"].value("newIp", ""),
              StringFunctions::ipv4ToString(row.seen.back()));
    EXPECT_EQ(stored()->getId().getUuid(), kTrackingUuid);
  }
}

TEST_F(NetworkChangeTrackingTest, PendingChangeIsExaminedForSixtySecondsAndTheLatestWins) {
  addDevice(false);
  world.controller.trackPendingNetworkChangeConfirmation(
      {kTrackingId, "10.0.0.7", "10.0.0.40", "", false, false});
  now += 30'000'000'000;
  // The later change replaces the first and its clock starts again.
  world.controller.trackPendingNetworkChangeConfirmation(
      {kTrackingId, "10.0.0.7", "10.0.0.50", "", false, false});
  EXPECT_EQ(world.controller.pendingNetworkChange(kTrackingId)->newIp, "10.0.0.50");
  CapturedLogLines log;
  now += DeviceController::kPendingNetworkChangeNs;
  discoveredAt(IPv4::fromOctets(10, 0, 0, 40));
  world.controller.tick();
  EXPECT_TRUE(world.controller.hasPendingNetworkChange(kTrackingId));
  now += 1;
  world.controller.tick();
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kTrackingId));
  const auto timedOut = structuredRecords(log, "Pending network change timed out");
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0].value("device_id", ""), kTrackingId);
  EXPECT_EQ(timedOut[0]["metadata"].value("type", ""), "static IP");
  EXPECT_TRUE(structuredRecords(log, "IP change resolved").empty());
  // An id that is no UUID is dropped at the next tick without a record.
  world.controller.trackPendingDhcpChange("not-a-uuid", "10.0.0.7", false);
  world.controller.tick();
  EXPECT_FALSE(world.controller.hasPendingNetworkChange("not-a-uuid"));
}

TEST_F(NetworkChangeTrackingTest, HooksStandBackWhileAChangeIsPendingAndTheTickFinishesIt) {
  addDevice(true);
  world.controller.trackPendingDhcpChange(kTrackingId, "10.0.0.7", true);
  CapturedLogLines log;
  world.artNetRunner.deviceCallback(kTrackingId);
  world.tolvexRunner.callbacks.onIpChangeApplied(kTrackingId, "10.0.0.7", "10.0.0.60", nullptr);
  world.controller.tick();
  EXPECT_EQ(
      structuredRecords(log, "Skipping device deletion: network change confirmation in progress")
          .size(),
      1u);
  EXPECT_EQ(structuredRecords(log,
                              "Skipping immediate IP migration: network change confirmation in "
                              "progress, will resolve via polling")
                .size(),
            1u);
  ASSERT_NE(stored(), nullptr);
  EXPECT_EQ(address(), "10.0.0.7");
  EXPECT_THAT(world.log.take(), Not(Contains("removeDevice:" + std::string(kTrackingId))));
  // The node reports DHCP at once.
  ASSERT_TRUE(tolvexInfo.ipConfig);
  EXPECT_TRUE(tolvexInfo.ipConfig->dhcp);
  EXPECT_EQ(tolvexInfo.ipConfig->ipAddress, "10.0.0.7");

  // Discovery shows it at a new address: the records follow, the id stays. The entry at the
  // old address is left to the manager's own time-out.
  discoveredAt(IPv4::fromOctets(10, 0, 0, 99));
  world.controller.tick();
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kTrackingId));
  EXPECT_TRUE(world.managers.tolvex.hasDevice("10.0.0.99"));
  EXPECT_EQ(world.managers.tolvex.takeIpChange("10.0.0.99"),
            std::optional<std::string>("10.0.0.7"));
  EXPECT_EQ(tolvexInfo.ipConfig->ipAddress, "10.0.0.99");
  EXPECT_EQ(tolvexInfo.ipv4, IPv4::fromOctets(10, 0, 0, 99).value());
  const ResolvedDevice again = world.controller.resolveDevice(kTrackingId);
  ASSERT_TRUE(again.tolvexDevice);
  EXPECT_EQ(again.tolvexDevice->ip(), "10.0.0.99");
}

TEST_F(NetworkChangeTrackingTest, TolvexWriteThatWentThroughMovesTheNodeAtOnce) {
  struct Row {
    bool tolvexEnabled;
    bool registeredAtOldAddress;
  };
  for (const Row row : {Row{true, true}, Row{true, false}, Row{false, false}}) {
    SCOPED_TRACE(std::to_string(row.tolvexEnabled) + std::to_string(row.registeredAtOldAddress));
    world.managers.unified.clear();
    world.managers.tolvex.clearDevices();
    world.managers.tolvexEnabled = row.tolvexEnabled;
    addDevice(true);
    if (!row.registeredAtOldAddress) world.managers.tolvex.removeDevice("10.0.0.7");
    tolvexInfo.connectionState = tolvex::TolvexConnectionState::Disconnected;
    CapturedLogLines log;
    world.tolvexRunner.callbacks.onIpChangeApplied(kTrackingId, "10.0.0.7", "10.0.0.60", nullptr);
    world.controller.tick();
    // The unified device keeps its id and moves, whatever the manager could do.
    ASSERT_NE(stored(), nullptr);
    EXPECT_EQ(address(), "10.0.0.60");
    EXPECT_EQ(world.managers.unified.findByIp(IPv4::fromOctets(10, 0, 0, 60)), stored());
    EXPECT_EQ(world.managers.unified.findByIp(kOld), nullptr);
    EXPECT_EQ(world.managers.tolvex.hasDevice("10.0.0.60"),
              row.tolvexEnabled || row.registeredAtOldAddress);
    EXPECT_FALSE(world.managers.tolvex.hasDevice("10.0.0.7"));
    if (row.registeredAtOldAddress) {
      EXPECT_EQ(tolvexInfo.connectionState, tolvex::TolvexConnectionState::Unknown);
      EXPECT_EQ(structuredRecords(log, "Preserved TOLVEX manager state during IP change").size(),
                1u);
    } else {
      EXPECT_EQ(structuredRecords(log, "Failed to move TOLVEX device, removing old entry").size(),
                1u);
      EXPECT_EQ(stored()->getDeviceInfo(UnifiedDevice::Protocol::TOLVEX), nullptr);
    }
    EXPECT_EQ(structuredRecords(log, "Pre-registered Tolvex device at new IP").size(),
              row.tolvexEnabled && !row.registeredAtOldAddress ? 1u : 0u);
    EXPECT_EQ(structuredRecords(log, "Forcing fresh Tolvex poll after IP change").size(),
              row.tolvexEnabled && row.registeredAtOldAddress ? 1u : 0u);
  }
}

TEST_F(NetworkChangeTrackingTest, MacMatchRunsInPlaceUnderTheManagersLockAndKeepsTheId) {
  addDevice(true);
  // Discovery moved the unified device and the manager's entry before it tells.
  discoveredAt(IPv4::fromOctets(10, 0, 0, 61));
  ASSERT_TRUE(world.managers.tolvex.moveDeviceToIp("10.0.0.7", "10.0.0.61"));
  CapturedLogLines log;
  {
    auto lock = world.managers.tolvex.lock();
    world.managers.tolvex.notifyDeviceIpChanged(kTrackingUuid, "10.0.0.7", "10.0.0.61");
  }
  EXPECT_EQ(structuredRecords(log, "Device IP changed (detected via MAC match)").size(), 1u);
  EXPECT_EQ(structuredRecords(log, "Forcing fresh Tolvex poll after IP change").size(), 1u);
  EXPECT_EQ(tolvexInfo.ipv4, IPv4::fromOctets(10, 0, 0, 61).value());
  EXPECT_EQ(world.controller.resolveDevice(kTrackingId).tolvexDevice->ip(), "10.0.0.61");
  // Nothing waited for the tick.
  EXPECT_TRUE(structuredRecords(log, "Preserved device during IP change").empty());
}

TEST_F(NetworkChangeTrackingTest, DeletionTakesTheChildrenAndTheTolvexEntryWithTheDevice) {
  UnifiedDevice* parent = addDevice(true);
  UnifiedDevice child(UnifiedDeviceId(kChildUuid, IPv4(), RdmUid{0x7a70, 2}, AcnCid{}));
  ASSERT_TRUE(world.managers.unified.addDevice(child));
  ASSERT_TRUE(parent->addChild(1, world.managers.unified.findByUuid(kChildUuid)));
  CapturedLogLines log;
  world.artNetRunner.deviceCallback(kTrackingId);
  EXPECT_NE(stored(), nullptr);  // waits for the tick
  world.controller.tick();
  EXPECT_EQ(stored(), nullptr);
  EXPECT_EQ(world.managers.unified.findByUuid(kChildUuid), nullptr);
  EXPECT_FALSE(world.managers.tolvex.hasDevice("10.0.0.7"));
  const auto removed = structuredRecords(log, "Removing RDM child device during IP change");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["metadata"].value("childId", ""), StringFunctions::uuidToString(kChildUuid));
  EXPECT_THAT(world.log.take(), Contains("removeDevice:" + std::string(kTrackingId)));
}

TEST_F(NetworkChangeTrackingTest, PresetConnectionLossWaitsLikeDhcp) {
  addDevice(true);
  world.tolvexRunner.callbacks.onPresetConnectionLost(kTrackingId, "10.0.0.7", nullptr);
  const auto pending = world.controller.pendingNetworkChange(kTrackingId);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->isDhcp);
  EXPECT_TRUE(pending->isTolvex);
  EXPECT_EQ(pending->oldIp, "10.0.0.7");
  discoveredAt(IPv4::fromOctets(10, 0, 0, 8));
  world.controller.tick();
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kTrackingId));
  EXPECT_TRUE(world.managers.tolvex.hasDevice("10.0.0.8"));
}

TEST_F(NetworkChangeTrackingTest, SameAddressOrABadOneLeavesTheDeviceAlone) {
  addDevice(false);
  CapturedLogLines log;
  // Resolved at once, at the address the device has: nothing to move, nothing logged.
  world.controller.trackPendingNetworkChangeConfirmation(
      {kTrackingId, "", "10.0.0.7", "", false, false});
  world.controller.tick();
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kTrackingId));
  EXPECT_EQ(structuredRecords(log, "IP change resolved").size(), 1u);
  EXPECT_TRUE(structuredRecords(log, "Preserved device during IP change").empty());
  world.tolvexRunner.callbacks.onIpChangeApplied(kTrackingId, "10.0.0.7", "10.0.0.300", nullptr);
  world.controller.tick();
  const auto ignored = structuredRecords(log, "IP change ignored: invalid target IP");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["metadata"].value("newIp", ""), "10.0.0.300");
  EXPECT_EQ(address(), "10.0.0.7");
  // A static change without a new address is not tracked.
  world.controller.trackPendingNetworkChangeConfirmation({kTrackingId, "", "", "", false, false});
  EXPECT_FALSE(world.controller.hasPendingNetworkChange(kTrackingId));
}

}  // namespace
