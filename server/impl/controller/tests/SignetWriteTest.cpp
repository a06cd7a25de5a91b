#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ArtNetRemoteDeviceInfo.h"
#include "CommandCoordinator.h"
#include "ControllerTestWorld.h"
#include "CoordinatorTestSupport.h"
#include "OVLogging.h"
#include "SignetDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

constexpr Uuid kWriteUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                             0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kWriteId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

// A Sig-Net node (endpoint 0) with a Sig-Net port 2 and an Art-Net port 1.
class SignetWriteTest : public ::testing::Test {
 protected:
  SignetWriteTest() {
    record.node.tuid = {1, 2, 3, 4, 5, 6};
    record.node.deviceLabel = "Old label";
    record.node.supportedTids = {0x0605, 0x0901, 0x0902};
    unified.addDevice(UnifiedDevice::Protocol::SIGNET, &record);
    unified.addPort(
        2, UnifiedDevice::PortInformation("Stage left", true, UnifiedDevice::Protocol::SIGNET, 7));
    unified.addPort(1,
                    UnifiedDevice::PortInformation("A", true, UnifiedDevice::Protocol::ARTNET, 3));
    device.deviceId = kWriteId;
    device.networkManagers = &world.managers;
    device.unifiedDevice = &unified;
  }

  // Starts the one submitted command as the coordinator would; the SET it handed on.
  const ovcontroller::signet_support::SignetSetRequest& sent() {
    EXPECT_FALSE(world.coordinator.submitted.empty());
    EXPECT_TRUE(world.coordinator.submitted.back().send().has_value());
    return world.managers.signetSets.back();
  }
  const Command& command() { return world.coordinator.submitted.back(); }

  ControllerWorld world;
  signet::DeviceInfo record;
  UnifiedDevice unified{UnifiedDeviceId(kWriteUuid, IPv4(), RdmUid(), AcnCid{})};
  ResolvedDevice device;
};

TEST_F(SignetWriteTest, DeviceNameIsANodeLabelSetOfAtMost64Bytes) {
  const std::string name(64, 'n');
  const CommandResult result = world.controller.setDeviceName(device, name, std::string("R1"));
  EXPECT_EQ(commandResultText(result), "R1");
  const ovcontroller::signet_support::SignetSetRequest& set = sent();
  EXPECT_EQ(set.tuid, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(set.endpoint, 0);
  ASSERT_EQ(set.tlvs.size(), 1u);
  EXPECT_EQ(set.tlvs[0].type, 0x0605);
  ASSERT_EQ(set.tlvs[0].value.size(), 65u);
  EXPECT_EQ(set.tlvs[0].value[0], 0);
  EXPECT_EQ(std::string(set.tlvs[0].value.begin() + 1, set.tlvs[0].value.end()), name);
  EXPECT_EQ(command().property, DevicePropertyType::rdmDeviceLabel);
  EXPECT_EQ(command().previousValue.get(), "Old label");
  EXPECT_EQ(command().expectedValue.get(), name);
  EXPECT_EQ(command().kind, "api.device.property_change");
  EXPECT_EQ(command().timeoutMs, 60000);
  EXPECT_EQ(command().timeoutMessage, "Sig-Net SET was not confirmed");
  EXPECT_EQ(command().deviceId, kWriteId);

  EXPECT_EQ(commandResultText(world.controller.setDeviceName(device, name + "x", std::nullopt)),
            "Device does not support this operation");
  device.unifiedDevice = nullptr;
  EXPECT_EQ(commandResultText(world.controller.setDeviceName(device, "n", std::nullopt)),
            "Device does not support this operation");
  EXPECT_EQ(world.coordinator.submitted.size(), 1u);
}

TEST_F(SignetWriteTest, ConfirmationFinishesTheCommandAndAnUnqueuedSetFailsTheSend) {
  ASSERT_TRUE(world.controller.setDeviceName(device, "N", std::nullopt).has_value());
  sent();
  const std::string id = command().commandId;
  world.managers.confirmations.back()(true, "confirmed");
  world.managers.confirmations.back()(false, "rejected by node");
  EXPECT_THAT(world.log.take(), ElementsAre("completeCommand:" + id + ":Success:confirmed",
                                            "completeCommand:" + id + ":Failure:rejected by node"));
  world.managers.queueSignetSets = false;
  const CommandSendResult send = world.coordinator.submitted.back().send();
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error(), CommandError(DeviceError::ScheduleFailed));
}

TEST_F(SignetWriteTest, RequestIdComesFromTheThreadsLogContextWhenNoneIsGiven) {
  OVLogging::LogContext context;
  context.requestId("R-context");
  OVLogging::ScopedLogContext scope(context);
  EXPECT_EQ(commandResultText(world.controller.setDeviceName(device, "N", std::string(""))),
            "R-context");
  EXPECT_EQ(commandResultText(world.controller.setDeviceName(device, "N", std::string("R2"))),
            "R2");
}

TEST_F(SignetWriteTest, PortUniverseOnASignetPortIsOneBigEndianTlv) {
  EXPECT_TRUE(world.controller.setPortUniverse(device, 2, 0x1234).has_value());
  const ovcontroller::signet_support::SignetSetRequest& set = sent();
  EXPECT_EQ(set.endpoint, 2);
  ASSERT_EQ(set.tlvs.size(), 1u);
  EXPECT_EQ(set.tlvs[0].type, 0x0901);
  EXPECT_EQ(set.tlvs[0].value, (Bytes{0x12, 0x34}));
  EXPECT_EQ(command().property, DevicePropertyType::dmxUniverse);
  EXPECT_EQ(command().previousValue.get(), 7);
  EXPECT_EQ(command().expectedValue.get(), 0x1234);

  // An Art-Net port, port 0, or a node without the universe TLV: the Art-Net runner.
  EXPECT_EQ(commandResultText(world.controller.setPortUniverse(device, 1, 5)),
            "artnet.setPortUniverse");
  EXPECT_EQ(commandResultText(world.controller.setPortUniverse(device, 0, 5)),
            "artnet.setPortUniverse");
  record.node.supportedTids = {0x0605};
  EXPECT_EQ(commandResultText(world.controller.setPortUniverse(device, 2, 5)),
            "artnet.setPortUniverse");
  EXPECT_THAT(world.log.take(),
              ElementsAre("artnet.setPortUniverse:" + std::string(kWriteId) + ":1:5",
                          "artnet.setPortUniverse:" + std::string(kWriteId) + ":0:5",
                          "artnet.setPortUniverse:" + std::string(kWriteId) + ":2:5"));
}

TEST_F(SignetWriteTest, ArtNetPortOnASignetPortWritesTheGivenFields) {
  ASSERT_TRUE(world.controller.setArtNetPort(device, 2, std::nullopt, 9, std::nullopt).has_value());
  const ovcontroller::signet_support::SignetSetRequest& set = sent();
  ASSERT_EQ(set.tlvs.size(), 1u);
  EXPECT_EQ(set.tlvs[0].type, 0x0901);
  EXPECT_EQ(command().property, DevicePropertyType::artNetPort);
  EXPECT_EQ(command().previousValue.get(),
            (nlohmann::json{{"portName", "Stage left"}, {"universe", 7}}));
  EXPECT_EQ(command().expectedValue.get(),
            (nlohmann::json{{"portName", "Stage left"}, {"universe", 9}}));

  ASSERT_TRUE(
      world.controller.setArtNetPort(device, 2, std::string("Right"), 4, std::nullopt).has_value());
  const ovcontroller::signet_support::SignetSetRequest& both = sent();
  ASSERT_EQ(both.tlvs.size(), 2u);
  EXPECT_EQ(both.tlvs[0].type, 0x0902);
  EXPECT_EQ(both.tlvs[0].value, (Bytes{0, 'R', 'i', 'g', 'h', 't'}));
  EXPECT_EQ(both.tlvs[1].type, 0x0901);

  struct Refused {
    const char* name;
    std::optional<std::string> portName;
    std::optional<uint16_t> universe;
    std::optional<bool> useSacn;
  };
  for (const Refused& row :
       {Refused{"nothing given", std::nullopt, std::nullopt, std::nullopt},
        Refused{"protocol flag", std::nullopt, 1, false},
        Refused{"65-byte name", std::string(65, 'x'), std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(commandResultText(world.controller.setArtNetPort(device, 2, row.portName,
                                                               row.universe, row.useSacn)),
              "Device does not support this operation");
  }
  EXPECT_EQ(world.coordinator.submitted.size(), 2u);
  world.log.take();
  // An Art-Net port is forwarded whole.
  EXPECT_EQ(commandResultText(world.controller.setArtNetPort(device, 1, std::nullopt, std::nullopt,
                                                             std::nullopt)),
            "artnet.setPort");
  EXPECT_THAT(world.log.take(),
              ElementsAre("artnet.setPort:" + std::string(kWriteId) + ":1:-:-:-"));
}

// A node that is write-locked or holds no keys takes no Sig-Net write: naming is refused and
// identify and the port universe go their other ways.
TEST_F(SignetWriteTest, WriteBlockedNodeTakesNoSignetWrite) {
  struct Row {
    const char* name;
    bool writeLocked;
    bool offboarded;
  };
  record.node.supportedTids = {0x0605, 0x0607, 0x0901, 0x0902};
  ArtNetRemoteDeviceInfo node;
  device.artNetNode = &node;
  for (const Row& row : {Row{"write-locked", true, false}, Row{"offboarded", false, true},
                         Row{"both", true, true}}) {
    SCOPED_TRACE(row.name);
    record.node.writeLocked = row.writeLocked;
    record.node.offboarded = row.offboarded;
    EXPECT_EQ(commandResultText(world.controller.setDeviceName(device, "N", std::string("R1"))),
              "Device does not support this operation");
    EXPECT_THAT(world.controller.identifyCandidates(device),
                ElementsAre(IdentifyTransport::ARTNET));
    EXPECT_EQ(commandResultText(world.controller.setPortUniverse(device, 2, 9)),
              "artnet.setPortUniverse");
    EXPECT_TRUE(world.coordinator.submitted.empty());
    world.log.take();
  }
  record.node.writeLocked = false;
  record.node.offboarded = false;
  EXPECT_EQ(commandResultText(world.controller.setDeviceName(device, "N", std::string("R1"))),
            "R1");
}

// An endpoint answers identify over Sig-Net first; a state it cannot carry falls through to the
// next way at once.
TEST_F(SignetWriteTest, IdentifyTriesTheSignetEndpointFirst) {
  record.node.endpoint = 3;
  record.node.endpointIdentify = 0;
  record.node.supportedTids = {0x090C};
  ArtNetRemoteDeviceInfo node;
  device.artNetNode = &node;
  EXPECT_THAT(world.controller.identifyCandidates(device),
              ElementsAre(IdentifyTransport::SIGNET, IdentifyTransport::ARTNET));

  EXPECT_EQ(commandResultText(world.controller.identify(device, 1, std::string("R1"))), "R1");
  const ovcontroller::signet_support::SignetSetRequest& set = sent();
  EXPECT_EQ(set.endpoint, 3);
  ASSERT_EQ(set.tlvs.size(), 1u);
  EXPECT_EQ(set.tlvs[0].type, 0x090C);
  EXPECT_EQ(set.tlvs[0].value, (Bytes{1}));
  EXPECT_EQ(command().property, DevicePropertyType::identify);
  EXPECT_EQ(command().previousValue.get(), 0);
  EXPECT_EQ(command().expectedValue.get(), 1);
  world.log.take();

  ASSERT_TRUE(world.controller.identify(device, 3, std::string("R2")).has_value());
  EXPECT_THAT(world.log.take(), ElementsAre("artnet.identify:" + std::string(kWriteId) + ":3:R2"));
  EXPECT_EQ(world.coordinator.submitted.size(), 1u);

  // The node level takes the node identify TLV instead; without it Sig-Net is no candidate.
  record.node.endpoint = 0;
  EXPECT_THAT(world.controller.identifyCandidates(device), ElementsAre(IdentifyTransport::ARTNET));
  record.node.supportedTids = {0x0607};
  EXPECT_THAT(world.controller.identifyCandidates(device),
              ElementsAre(IdentifyTransport::SIGNET, IdentifyTransport::ARTNET));
}

// Over the real coordinator: a SET the node never confirms ends as Timeout after 60 s.
TEST_F(SignetWriteTest, UnconfirmedSetTimesOutAfterSixtySeconds) {
  TestClocks clocks;
  CommandCoordinator coordinator(clocks.wallClock(), clocks.steadyClock());
  RecordingObserver observer;
  DeviceController controller(world.managers, world.network, world.profiles, coordinator,
                              world.tracker, observer, world.artNetRunner, world.rdmRunner,
                              world.tolvexRunner, ControllerWorld::kWatchdogNs, {});
  ASSERT_TRUE(controller.setDeviceName(device, "N", std::string("R9")).has_value());
  ASSERT_EQ(world.managers.signetSets.size(), 1u);
  clocks.advanceMs(59999);
  coordinator.checkTimeouts();
  EXPECT_TRUE(observer.outcomes.empty());
  clocks.advanceMs(1);
  coordinator.checkTimeouts();
  ASSERT_EQ(observer.outcomes.size(), 1u);
  EXPECT_EQ(observer.outcomes[0].requestId, "R9");
  EXPECT_EQ(observer.outcomes[0].status, RequestStatus::TimedOut);
  ASSERT_EQ(observer.results.size(), 1u);
  EXPECT_EQ(observer.results[0].message, "Sig-Net SET was not confirmed");
}

}  // namespace
