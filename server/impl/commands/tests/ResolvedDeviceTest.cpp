#include <gtest/gtest.h>

#include "ResolvedDevice.h"
#include "ResolvedDeviceFixture.h"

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
  EXPECT_FALSE(device.copyLlrpInfo());
  EXPECT_FALSE(device.lockLlrpInfo());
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

  const ResolvedDevice empty;  // an id that named no device
  EXPECT_FALSE(empty.copyRdmDevice());
  EXPECT_FALSE(empty.copyLlrpInfo());
}

}  // namespace
