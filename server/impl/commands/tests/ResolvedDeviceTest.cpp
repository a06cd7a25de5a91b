#include <gtest/gtest.h>

#include "ResolvedDevice.h"
#include "ResolvedDeviceFixture.h"
#include "TolvexDevice.h"
#include "UIDevice.h"

namespace {

using mx::test::DeviceWorld;

const IPv4 kTarget = IPv4::fromOctets(10, 0, 0, 12);

TEST(ResolvedDevice, RecordsAreReadUnderTheTickLockAndTheLlrpReferenceHoldsBoth) {
  DeviceWorld world;
  world.addRdmRecord();
  world.addLlrpTarget(kTarget);
  const ResolvedDevice device = world.resolve();

  ASSERT_TRUE(device.copyRdmDevice());
  EXPECT_EQ(device.copyRdmDevice()->uid, world.uid);
  EXPECT_TRUE(device.hasRdmInfo());
  EXPECT_EQ(device.findRdmDevice(), world.uid);
  {
    ResolvedDevice::LockedRdmInfo locked = device.lockRdmInfo();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->uid, world.uid);
    EXPECT_TRUE(world.ticks.isHeld());
  }
  ASSERT_TRUE(device.copyLlrpInfo());
  EXPECT_EQ(device.copyLlrpInfo()->ipv4, kTarget);
  EXPECT_FALSE(world.ticks.isHeld()) << "copies release the lock";
  {
    ResolvedDevice::LockedLlrpInfo locked = device.lockLlrpInfo();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->ipv4, kTarget);
    EXPECT_TRUE(world.ticks.isHeld());
  }
  EXPECT_FALSE(world.ticks.isHeld());
}

// A cleared table erased the records the device was resolved with; a record made again
// under the same UID is another one, and the device must be resolved again.
TEST(ResolvedDevice, NothingIsFoundAfterTheTableWasClearedEvenWhenTheUidCameBack) {
  DeviceWorld world;
  world.addRdmRecord();
  world.addLlrpTarget(kTarget);
  const ResolvedDevice device = world.resolve();

  world.rdmTable.clearRemoteDevices();
  world.llrpTable.clearRemoteDevices();
  world.addRdmRecord();
  world.addLlrpTarget(kTarget);

  EXPECT_FALSE(device.copyRdmDevice());
  EXPECT_FALSE(device.hasRdmInfo());
  EXPECT_FALSE(device.findRdmDevice());
  EXPECT_FALSE(device.copyLlrpInfo());
  EXPECT_FALSE(device.lockLlrpInfo());
  {
    // The tick lock is still returned held with no record: the caller may read the tables.
    ResolvedDevice::LockedRdmInfo locked = device.lockRdmInfo();
    EXPECT_FALSE(locked);
    EXPECT_TRUE(world.ticks.isHeld());
  }
  EXPECT_FALSE(world.ticks.isHeld());
  EXPECT_TRUE(world.resolve().copyRdmDevice());
  EXPECT_TRUE(world.resolve().copyLlrpInfo());
}

TEST(ResolvedDevice, WithoutTablesOrTickLockSourceNothingIsReadAndNothingLocked) {
  DeviceWorld world;
  world.addRdmRecord();
  world.addLlrpTarget(kTarget);
  ResolvedDevice unresolved = world.resolve();
  unresolved.networkManagers = nullptr;
  EXPECT_FALSE(unresolved.copyRdmDevice());
  EXPECT_FALSE(unresolved.lockLlrpInfo());

  // An id that is not a UUID: only the id and the tick lock source are set.
  ResolvedDevice empty;
  empty.deviceId = "not-a-uuid";
  empty.networkManagers = &world.ticks;
  EXPECT_FALSE(empty.copyRdmDevice());
  EXPECT_FALSE(empty.hasRdmInfo());
  EXPECT_FALSE(empty.findRdmDevice());
  EXPECT_FALSE(empty.copyLlrpInfo());
  EXPECT_FALSE(empty.lockRdmInfo().tickLock.holdsLock());
  EXPECT_FALSE(empty.hasSignet());
  EXPECT_FALSE(empty.tolvexClient());
  EXPECT_FALSE(empty.isReadOnly());
}

TEST(ResolvedDevice, ReadOnlyOnlyWithAReadOnlyUiRecordAndSignetFromTheUnifiedDevice) {
  DeviceWorld world;
  ResolvedDevice device = world.resolve();
  EXPECT_FALSE(device.isReadOnly()) << "no UI record";
  EXPECT_FALSE(device.hasSignet());
  device.uiDevice = std::make_shared<UIDevice>(DeviceWorld::kUuidText);
  EXPECT_FALSE(device.isReadOnly());
  device.uiDevice->setReadOnly(true);
  EXPECT_TRUE(device.isReadOnly());
  world.addSignet(signet::Tuid{}, 1);
  EXPECT_TRUE(device.hasSignet());
}

TEST(ResolvedDevice, CopiesShareTheTolvexClientAndTheUiRecord) {
  DeviceWorld world;
  ResolvedDevice device = world.resolve();
  device.deviceId = DeviceWorld::kUuidText;
  device.tolvexDevice = std::make_shared<tolvex::TolvexDevice>("10.0.0.12", 80, "");
  device.uiDevice = std::make_shared<UIDevice>(DeviceWorld::kUuidText);

  const ResolvedDevice copy = device;
  ASSERT_TRUE(copy.tolvexClient());
  EXPECT_EQ(*copy.tolvexClient(), device.tolvexDevice.get());
  EXPECT_EQ(copy.uiDevice, device.uiDevice);
  device.uiDevice->setReadOnly(true);
  EXPECT_TRUE(copy.isReadOnly()) << "one record, not a copy of it";
  EXPECT_EQ(copy.deviceId, DeviceWorld::kUuidText);
}

}  // namespace
