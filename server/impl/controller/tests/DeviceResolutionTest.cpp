#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ArtNetDeviceInfo.h"
#include "ControllerTestWorld.h"
#include "SignetDeviceInfo.h"
#include "TolvexDeviceInfo.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAreArray;
using T = RdmTransport;

constexpr Uuid kResolutionUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                                  0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kResolutionId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
const IPv4 kAddress = IPv4::fromOctets(10, 0, 0, 7);
const RdmUid kUid{0x7a70, 0x00c0ffee};

// One device in the unified table, with what the case gives it in the protocol tables.
struct Holds {
  bool rdmRecord = false;
  bool llrpRecord = false;
  bool artRdmRoute = false;
  bool signet = false;
  std::optional<std::vector<RdmTransport>> profile;
};

void addTo(ControllerWorld& world, const Holds& setup, signet::DeviceInfo& signetInfo,
           IPv4 address = kAddress, RdmUid uid = kUid) {
  world.profiles.order = setup.profile;
  UnifiedDevice device(UnifiedDeviceId(kResolutionUuid, address, uid, AcnCid{}));
  if (setup.signet) device.addDevice(UnifiedDevice::Protocol::SIGNET, &signetInfo);
  EXPECT_TRUE(world.managers.unified.addDevice(device));
  if (setup.rdmRecord)
    world.managers.rdm.withLock([&] { world.managers.rdm.getOrCreateRemoteDevice(uid, false); });
  if (setup.llrpRecord) {
    auto lock = world.managers.llrp.lock();
    bool inserted = false;
    world.managers.llrp.getOrInsertRemoteDevice(uid, inserted)->uid = uid;
  }
  if (setup.artRdmRoute) {
    auto lock = world.managers.artNet.lock();
    world.managers.artNet.todManager()->addOwnResponderRoute(uid, IPv4::fromOctets(10, 0, 0, 2), 1,
                                                             nullptr, 0, std::nullopt);
  }
}

class DeviceResolutionTest : public ::testing::Test {
 protected:
  void addDevice(const Holds& setup) { addTo(world, setup, signetInfo); }
  UnifiedDevice* stored() { return world.managers.unified.findByUuid(kResolutionUuid); }
  size_t rdmRecords() {
    return world.managers.rdm.withLock(
        [&] { return world.managers.rdm.getRemoteDevices().size(); });
  }

  ControllerWorld world;
  signet::DeviceInfo signetInfo;
};

TEST_F(DeviceResolutionTest, TransportOrderKeepsTheProfileAndAddsWhatItLeavesOut) {
  struct Row {
    const char* name;
    Holds setup;
    std::vector<RdmTransport> expected;
  };
  const std::vector<Row> rows = {
      {"profile without LLRP record",
       {true, false, true, false, {{T::LLRP, T::ART_RDM}}},
       {T::ART_RDM}},
      {"profile, all three",
       {true, true, true, true, {{T::LLRP, T::ART_RDM}}},
       {T::LLRP, T::ART_RDM, T::SIGNET}},
      {"no profile", {true, true, true, false, std::nullopt}, {T::ART_RDM, T::LLRP}},
      {"repeats and unknown values stay",
       {true, false, true, false, {{T::ART_RDM, RdmTransport(7), T::LLRP, T::ART_RDM}}},
       {T::ART_RDM, RdmTransport(7), T::ART_RDM}},
      {"Sig-Net without RDM record", {false, false, false, true, std::nullopt}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerWorld fresh;
    addTo(fresh, row.setup, signetInfo);
    const ResolvedDevice device = fresh.controller.resolveDevice(kResolutionId);
    ASSERT_EQ(device.unifiedDevice, fresh.managers.unified.findByUuid(kResolutionUuid));
    EXPECT_THAT(device.rdmTransports, ElementsAreArray(row.expected));
    EXPECT_EQ(device.hasArtRdmRoute, row.setup.artRdmRoute);
    EXPECT_EQ(device.llrpRef.has_value(), row.setup.llrpRecord);
  }
}

TEST_F(DeviceResolutionTest, AnLlrpOnlyDeviceGetsItsRdmRecordOnce) {
  addDevice(Holds{false, true, false, false, std::nullopt});
  ASSERT_EQ(rdmRecords(), 0u);
  const ResolvedDevice first = world.controller.resolveDevice(kResolutionId);
  ASSERT_TRUE(first.rdmRef.has_value());
  EXPECT_EQ(first.rdmRef->uid, kUid);
  EXPECT_EQ(first.rdmDevices, &world.managers.rdm);
  EXPECT_EQ(first.llrpDevices, &world.managers.llrp);
  EXPECT_EQ(first.rdmTransports, std::vector<RdmTransport>{T::LLRP});
  const ResolvedDevice second = world.controller.resolveDevice(kResolutionId);
  EXPECT_EQ(rdmRecords(), 1u);
  EXPECT_EQ(second.rdmRef->changeCounter, world.managers.rdm.changeCounter());
  EXPECT_TRUE(second.hasRdmInfo());
}

TEST_F(DeviceResolutionTest, IdsThatNameNoDeviceGiveAResultWithoutDevice) {
  world.network.rows[kResolutionId] = std::make_shared<UIDevice>(kResolutionId);
  const std::vector<std::string> ids = {kResolutionId, "not-a-uuid", ""};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const ResolvedDevice device = world.controller.resolveDevice(id);
    EXPECT_EQ(device.deviceId, id);
    EXPECT_EQ(device.networkManagers, &world.managers);
    EXPECT_EQ(device.unifiedDevice, nullptr);
    EXPECT_EQ(device.uiDevice, nullptr);  // the row is not kept without a device
    EXPECT_TRUE(device.rdmTransports.empty());
  }
}

TEST_F(DeviceResolutionTest, BracedAndUpperCaseIdsResolveLikeTheBareOne) {
  addDevice(Holds{true, false, false, false, std::nullopt});
  auto row = std::make_shared<UIDevice>(kResolutionId);
  world.network.rows[kResolutionId] = row;
  const ResolvedDevice bare = world.controller.resolveDevice(kResolutionId);
  ASSERT_EQ(bare.unifiedDevice, stored());
  EXPECT_EQ(bare.uiDevice, row);
  for (const std::string& id : {std::string("{") + kResolutionId + "}",
                                std::string("{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}")}) {
    SCOPED_TRACE(id);
    const ResolvedDevice device = world.controller.resolveDevice(id);
    EXPECT_EQ(device.deviceId, id);
    EXPECT_EQ(device.unifiedDevice, stored());
    ASSERT_TRUE(device.rdmRef.has_value());
    EXPECT_EQ(device.rdmRef->uid, kUid);
  }
}

TEST_F(DeviceResolutionTest, ArtNetNodeIsFoundByTheDeviceAddressOrByItsArtNetRecord) {
  const IPv4 recordAddress = IPv4::fromOctets(10, 0, 0, 8);
  ArtNetDeviceInfo artNetRecord;
  artNetRecord.network.ip = recordAddress;
  UnifiedDevice device(UnifiedDeviceId(kResolutionUuid, kAddress, RdmUid(), AcnCid{}));
  device.addDevice(UnifiedDevice::Protocol::ARTNET, &artNetRecord);
  ASSERT_TRUE(world.managers.unified.addDevice(device));

  EXPECT_EQ(world.controller.resolveDevice(kResolutionId).artNetNode, nullptr);
  ArtNetRemoteDeviceInfo* atRecord;
  {
    auto lock = world.managers.artNet.lock();
    atRecord = &world.managers.artNet.getRemoteDevices()[ArtNetDeviceIdentifier{recordAddress}];
  }
  EXPECT_EQ(world.controller.resolveDevice(kResolutionId).artNetNode, atRecord);
  ArtNetRemoteDeviceInfo* atDevice;
  {
    auto lock = world.managers.artNet.lock();
    atDevice = &world.managers.artNet.getRemoteDevices()[ArtNetDeviceIdentifier{kAddress}];
  }
  EXPECT_EQ(world.controller.resolveDevice(kResolutionId).artNetNode, atDevice);
}

TEST_F(DeviceResolutionTest, TolvexClientIsTakenFromItsAddressAndRecreatedWhenMissing) {
  tolvex::TolvexDeviceInfo tolvexRecord;
  UnifiedDevice device(UnifiedDeviceId(kResolutionUuid, kAddress, RdmUid(), AcnCid{}));
  device.addDevice(UnifiedDevice::Protocol::TOLVEX, &tolvexRecord);
  ASSERT_TRUE(world.managers.unified.addDevice(device));

  EXPECT_FALSE(world.controller.resolveDevice(kResolutionId).tolvexDevice);
  EXPECT_FALSE(world.controller.requestTolvexEndpoints(kResolutionId, {},
                                                       tolvex::EndpointDemandPriority::Active));
  const ResolvedDevice repaired = world.controller.ensureTolvexTransport(kResolutionId);
  ASSERT_TRUE(repaired.tolvexDevice);
  EXPECT_TRUE(world.managers.tolvex.hasDevice("10.0.0.7"));
  EXPECT_EQ(repaired.tolvexDevice, world.managers.tolvex.getSharedDevice("10.0.0.7"));
  EXPECT_EQ(world.controller.resolveDevice(kResolutionId).tolvexDevice, repaired.tolvexDevice);
  // A second repair finds the client and registers nothing more.
  EXPECT_EQ(world.controller.ensureTolvexTransport(kResolutionId).tolvexDevice,
            repaired.tolvexDevice);
  // The demand lands on the node's address and the release takes it back.
  using tolvex::EndpointDemandPriority;
  using tolvex::TolvexEndpoint;
  const std::vector<TolvexEndpoint> pages{TolvexEndpoint::Settings, TolvexEndpoint::DmxPorts};
  EXPECT_TRUE(world.controller.requestTolvexEndpoints(kResolutionId, pages,
                                                      EndpointDemandPriority::Active));
  EXPECT_TRUE(world.controller.requestTolvexEndpoints(kResolutionId, pages,
                                                      EndpointDemandPriority::Active));
  EXPECT_EQ(world.managers.tolvex.demandCount("10.0.0.7", TolvexEndpoint::Settings,
                                              EndpointDemandPriority::Active),
            2);
  EXPECT_TRUE(world.managers.tolvex.hasActiveDemand("10.0.0.7", TolvexEndpoint::DmxPorts));
  world.controller.releaseTolvexEndpoints(kResolutionId, pages, EndpointDemandPriority::Active);
  world.controller.releaseTolvexEndpoints(kResolutionId, pages, EndpointDemandPriority::Active);
  EXPECT_EQ(world.managers.tolvex.demandCount("10.0.0.7", TolvexEndpoint::Settings,
                                              EndpointDemandPriority::Active),
            0);
  EXPECT_FALSE(world.managers.tolvex.hasActiveDemand("10.0.0.7", TolvexEndpoint::DmxPorts));
}

TEST_F(DeviceResolutionTest, EnsureTolvexTransportLeavesAnArtNetNodeAlone) {
  ArtNetDeviceInfo artNetRecord;
  UnifiedDevice device(UnifiedDeviceId(kResolutionUuid, kAddress, RdmUid(), AcnCid{}));
  device.addDevice(UnifiedDevice::Protocol::ARTNET, &artNetRecord);
  ASSERT_TRUE(world.managers.unified.addDevice(device));
  const ResolvedDevice result = world.controller.ensureTolvexTransport(kResolutionId);
  EXPECT_EQ(result.unifiedDevice, stored());
  EXPECT_FALSE(result.tolvexDevice);
  EXPECT_FALSE(world.managers.tolvex.hasDevice("10.0.0.7"));
}

TEST_F(DeviceResolutionTest, DeviceLabelGoesToRdmWhenItHasARecordElseToTheArtNetLongName) {
  addDevice(Holds{true, false, false, false, std::nullopt});
  ArtNetRemoteDeviceInfo node;
  ResolvedDevice device = world.controller.resolveDevice(kResolutionId);
  device.artNetNode = &node;  // a node too: RDM still wins
  EXPECT_EQ(commandResultText(world.controller.setDeviceLabel(device, "L", std::string("R"))),
            "rdm.setDeviceLabel");
  world.managers.rdm.withLock([&] { world.managers.rdm.getRemoteDevices().clear(); });
  EXPECT_EQ(commandResultText(world.controller.setDeviceLabel(device, "L", std::string("R"))),
            "artnet.setLongName");
  device.artNetNode = nullptr;
  EXPECT_EQ(commandResultText(world.controller.setDeviceLabel(device, "L", std::string("R"))),
            "Device does not support this operation");
}

}  // namespace
