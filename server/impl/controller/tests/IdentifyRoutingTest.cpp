#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "ControllerTestWorld.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using I = IdentifyTransport;
using Kind = CommandCheckResult::Kind;
using NodeType = org::openapitools::server::model::NodeType;

const RdmUid kRoutingUid{0x7a70, 0x00c0ffee};

Uuid uuidOf(uint32_t n) {
  Uuid uuid{};
  uuid[0] = 0x10;
  uuid[12] = uint8_t(n >> 24);
  uuid[13] = uint8_t(n >> 16);
  uuid[14] = uint8_t(n >> 8);
  uuid[15] = uint8_t(n);
  return uuid;
}

CommandCheckResult result(Kind kind) {
  CommandCheckResult check;
  check.kind = kind;
  check.message = checkKindName(kind);
  return check;
}

// Devices identify can reach in the ways each case gives it; the resolved form points at
// records the fixture keeps.
class IdentifyRoutingTest : public ::testing::Test {
 protected:
  struct Ways {
    bool rdmRecord = false;
    bool artRdmRoute = false;
    bool artNetNode = false;
    bool tolvex = false;
    bool tolvexProtocol = false;
    std::optional<NodeType::eNodeType> nodeType = std::nullopt;
  };

  ResolvedDevice device(uint32_t n, const Ways& ways) {
    auto& unified = unifiedDevices.emplace_back(
        std::make_unique<UnifiedDevice>(UnifiedDeviceId(uuidOf(n), IPv4(), kRoutingUid, AcnCid{})));
    if (ways.tolvexProtocol) unified->addDevice(UnifiedDevice::Protocol::TOLVEX, &tolvexInfo);
    ResolvedDevice resolved;
    resolved.networkManagers = &world.managers;
    resolved.unifiedDevice = unified.get();
    resolved.deviceId = unified->getId().getUuidString();
    if (ways.rdmRecord) {
      world.managers.rdm.withLock(
          [&] { world.managers.rdm.getOrCreateRemoteDevice(kRoutingUid, false); });
      resolved.rdmDevices = &world.managers.rdm;
      resolved.rdmRef = ResolvedDevice::TableRef{kRoutingUid, world.managers.rdm.changeCounter()};
    }
    if (ways.artRdmRoute) {
      resolved.hasArtRdmRoute = true;
      resolved.rdmTransports = {RdmTransport::ART_RDM};
    }
    if (ways.artNetNode) resolved.artNetNode = &node;
    if (ways.tolvex) {
      const std::string ip = "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      world.managers.tolvex.addDevice(ip, 80, "");
      resolved.tolvexDevice = world.managers.tolvex.getSharedDevice(ip);
    }
    if (ways.nodeType) {
      resolved.uiDevice = std::make_shared<UIDevice>(resolved.deviceId);
      resolved.uiDevice->setNodeType(NodeType(*ways.nodeType));
    }
    return resolved;
  }

  // The way each identify call of the log went, in order.
  std::vector<std::string> attempts() {
    std::vector<std::string> ways;
    for (const std::string& call : world.log.take()) ways.push_back(call.substr(0, call.find(':')));
    return ways;
  }

  ControllerWorld world;
  tolvex::TolvexDeviceInfo tolvexInfo;
  ArtNetRemoteDeviceInfo node;
  std::vector<std::unique_ptr<UnifiedDevice>> unifiedDevices;
};

TEST_F(IdentifyRoutingTest, CandidatesFollowWhatTheDeviceIs) {
  const Ways fixture{.rdmRecord = true,
                     .artRdmRoute = true,
                     .artNetNode = true,
                     .nodeType = NodeType::eNodeType::Fixture};
  ResolvedDevice light = device(1, fixture);
  EXPECT_THAT(world.controller.identifyCandidates(light), ElementsAre(I::RDM_ART_RDM, I::ARTNET));
  // The RDM table was cleared after resolution: the record is no longer current.
  world.managers.rdm.withLock([&] { world.managers.rdm.clearRemoteDevices(); });
  EXPECT_THAT(world.controller.identifyCandidates(light), ElementsAre(I::ARTNET, I::RDM_ART_RDM));

  const Ways tolvexNode{.rdmRecord = true,
                        .artRdmRoute = true,
                        .artNetNode = true,
                        .tolvex = true,
                        .tolvexProtocol = true,
                        .nodeType = NodeType::eNodeType::Node};
  EXPECT_THAT(world.controller.identifyCandidates(device(2, tolvexNode)),
              ElementsAre(I::TOLVEX_HTTP, I::ARTNET, I::RDM_ART_RDM));
  Ways tolvexFixture = tolvexNode;
  tolvexFixture.nodeType = NodeType::eNodeType::Fixture;
  EXPECT_THAT(world.controller.identifyCandidates(device(3, tolvexFixture)),
              ElementsAre(I::RDM_ART_RDM, I::TOLVEX_HTTP, I::ARTNET));
  EXPECT_TRUE(world.controller.identifyCandidates(device(4, Ways{})).empty());
}

TEST_F(IdentifyRoutingTest, NoWayOrNoDeviceIsUnsupported) {
  ResolvedDevice none;
  EXPECT_EQ(world.controller.identify(none, 1, std::nullopt).error(),
            CommandError(DeviceError::Unsupported));
  EXPECT_EQ(world.controller.identify(device(1, Ways{}), 1, std::nullopt).error(),
            CommandError(DeviceError::Unsupported));
  EXPECT_TRUE(world.log.take().empty());
}

TEST_F(IdentifyRoutingTest, RoutingLineNamesStateFlagsOrderAndCandidates) {
  CapturedLogLines logs;
  ResolvedDevice light = device(1, {.rdmRecord = true, .artRdmRoute = true, .artNetNode = true});
  light.rdmTransports = {RdmTransport::LLRP, RdmTransport(9), RdmTransport::ART_RDM};
  ASSERT_TRUE(world.controller.identify(light, 255, std::string("R")).has_value());
  EXPECT_THAT(
      logs.linesWith("requestedState="),
      ElementsAre(
          "Identify routing for device " + light.deviceId +
          ": requestedState=255 tolvex=0 artNet=1 rdm=1 llrp=0 "
          "rdmTransportOrder=[LLRP, , ART_RDM] candidates=[RDM_LLRP, RDM_ART_RDM, ARTNET]"));
}

// A way that ends PartialSuccess or Failure hands over to the next on the next tick; the way
// that succeeded is tried first the next time.
TEST_F(IdentifyRoutingTest, FallsBackOnTheTickAndRemembersTheWayThatWorked) {
  ResolvedDevice light = device(1, {.rdmRecord = true, .artRdmRoute = true, .artNetNode = true});
  const CommandResult started = world.controller.identify(light, 1, std::string("R7"));
  EXPECT_EQ(commandResultText(started), "R7");
  EXPECT_THAT(world.log.take(), ElementsAre("rdm.identify:" + light.deviceId + ":1:R7:ART_RDM"));
  world.rdmRunner.completion(result(Kind::PartialSuccess));
  EXPECT_TRUE(world.log.take().empty());
  world.controller.tick();
  EXPECT_THAT(attempts(),
              ElementsAre("artnet.identify", "checkTimeouts", "sweepTimeouts", "pruneCompleted"));
  world.artNetRunner.completion(result(Kind::Success));

  // An empty id counts as none: the chain gets a fresh one.
  ASSERT_TRUE(world.controller.identify(light, 0, std::string("")).has_value());
  const std::vector<std::string> second = world.log.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].rfind("artnet.identify:" + light.deviceId + ":0:", 0), 0u);
  EXPECT_GT(second[0].size(), ("artnet.identify:" + light.deviceId + ":0:").size() + 30);
}

// The core's tick delivers the Tolvex completion with the tick lock held; the next way reads
// the RDM table under that lock, so it must wait for the controller's tick.
TEST_F(IdentifyRoutingTest, TolvexFailureStartsTheNextWayOnTheTickWithoutDeadlock) {
  ResolvedDevice tolvexNode = device(1, {.rdmRecord = true,
                                         .artRdmRoute = true,
                                         .tolvex = true,
                                         .tolvexProtocol = true,
                                         .nodeType = NodeType::eNodeType::Node});
  ASSERT_TRUE(world.controller.identify(tolvexNode, 1, std::nullopt).has_value());
  EXPECT_THAT(attempts(), ElementsAre("tolvex.identify"));
  std::future<void> delivered;  // outlives the lock, so a deadlock fails instead of hanging
  {
    TickLock coreTick = world.managers.lockTick();
    delivered = std::async(std::launch::async,
                           [&] { world.tolvexRunner.completion(result(Kind::Failure)); });
    EXPECT_EQ(delivered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  delivered.wait();
  world.controller.tick();
  EXPECT_EQ(attempts().front(), "rdm.identify");
}

TEST_F(IdentifyRoutingTest, RouteMemoryHoldsAtMost256DevicesAndKeepsUpdatingThem) {
  const Ways twoWays{.artNetNode = true, .tolvex = true};
  std::vector<ResolvedDevice> devices;
  for (uint32_t n = 0; n < 257; ++n) devices.push_back(device(n, twoWays));
  // Each goes TOLVEX_HTTP first, fails, and succeeds over ARTNET.
  for (const ResolvedDevice& each : devices) {
    ASSERT_TRUE(world.controller.identify(each, 1, std::nullopt).has_value());
    world.tolvexRunner.completion(result(Kind::Failure));
    world.controller.tick();
    world.artNetRunner.completion(result(Kind::Success));
  }
  world.log.take();
  ASSERT_TRUE(world.controller.identify(devices[256], 1, std::nullopt).has_value());
  EXPECT_THAT(attempts(), ElementsAre("tolvex.identify"));  // the 257th was not remembered
  world.tolvexRunner.completion(result(Kind::Failure));
  world.controller.tick();
  world.artNetRunner.completion(result(Kind::Success));
  world.log.take();

  ASSERT_TRUE(world.controller.identify(devices[0], 1, std::nullopt).has_value());
  EXPECT_THAT(attempts(), ElementsAre("artnet.identify"));
  world.artNetRunner.completion(result(Kind::Timeout));
  world.controller.tick();
  world.tolvexRunner.completion(result(Kind::Success));
  world.log.take();
  ASSERT_TRUE(world.controller.identify(devices[0], 1, std::nullopt).has_value());
  EXPECT_THAT(attempts(), ElementsAre("tolvex.identify"));
}

}  // namespace
