#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ArtIpProgReplyMembers.h"
#include "ControllerTestWorld.h"
#include "TolvexDeviceInfo.h"
#include "UnifiedDevice.h"

namespace {

using namespace mx::test;
using ::testing::ElementsAre;

constexpr Uuid kUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr const char* kId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";

ResolvedDevice plainDevice() {
  ResolvedDevice device;
  device.deviceId = kId;
  return device;
}

TEST(DeviceControllerTest, ConstructionRegistersTrackerFirstAndInstallsTheHooks) {
  ControllerWorld world;
  ASSERT_EQ(world.coordinator.observers.size(), 2u);
  EXPECT_EQ(world.coordinator.observers[0], static_cast<ICommandObserver*>(&world.tracker));
  EXPECT_EQ(world.coordinator.observers[1], static_cast<ICommandObserver*>(&world.controller));
  EXPECT_TRUE(world.artNetRunner.deviceCallback);
  EXPECT_TRUE(world.tolvexRunner.callbacks.onDeviceResetting);
  ASSERT_TRUE(world.tolvexRunner.callbacks.onIpChangeFailed);
  // No other route to retry on: the runner's own failure stands.
  EXPECT_FALSE(world.tolvexRunner.callbacks.onIpChangeFailed(kId, {}, {}, "r1"));

  // The ArtIpProgReply feed hands the parsed reply and the sender on, on the caller's thread.
  ArtIpProgReplyMembers reply;
  reply.setProgIp(IPv4::fromOctets(10, 0, 0, 9));
  ArtNetConnectionInfo from;
  from.sourceIp = IPv4::fromOctets(10, 0, 0, 5);
  world.managers.artNet.handleArtIpProgReply(reply.data, from);
  // The RDM answers of every transport go to the coordinator as they are.
  ASSERT_EQ(world.managers.rdmResponseListeners.size(), 1u);
  world.managers.rdmResponseListeners[0](RdmResponseDetails{});
  EXPECT_THAT(
      world.log.take(),
      ElementsAre("onArtIpProgReply:" + std::to_string(IPv4::fromOctets(10, 0, 0, 9).value()) +
                      ":" + std::to_string(IPv4::fromOctets(10, 0, 0, 5).value()),
                  "onRdmResponse"));
}

TEST(DeviceControllerTest, TickDrivesTimeoutsAndTrackerHousekeepingAlsoWithoutAClock) {
  ControllerWorld world;  // no clock given: the system's steady clock
  EXPECT_GT(world.controller.clock(), 0);
  world.controller.tick();
  EXPECT_THAT(world.log.take(),
              ElementsAre("checkTimeouts", "sweepTimeouts:10", "pruneCompleted:5"));
}

TEST(DeviceControllerTest, OperationsForwardArgumentsAndResultsUnchanged) {
  ControllerWorld world;
  DeviceController& c = world.controller;
  const ResolvedDevice d = plainDevice();
  const std::string id = kId;
  struct Row {
    std::function<CommandResult()> call;
    std::string expectedCall;
    std::string expectedId;
  };
  const std::vector<Row> rows = {
      {[&] { return c.setLongName(d, "Long", std::string("R1")); },
       "artnet.setLongName:" + id + ":Long:R1", "artnet.setLongName"},
      {[&] { return c.setPortName(d, 3, "P"); }, "artnet.setPortName:" + id + ":3:P",
       "artnet.setPortName"},
      {[&] { return c.setPortUniverse(d, 2, 0x1234); }, "artnet.setPortUniverse:" + id + ":2:4660",
       "artnet.setPortUniverse"},
      {[&] { return c.setPortProtocol(d, 1, true); }, "artnet.setPortProtocol:" + id + ":1:1",
       "artnet.setPortProtocol"},
      {[&] { return c.setArtNetPort(d, 0, std::nullopt, uint16_t(7), std::nullopt); },
       "artnet.setPort:" + id + ":0:-:7:-", "artnet.setPort"},
      {[&] { return c.setDmxStartAddress(d, 512); }, "rdm.setDmxStartAddress:" + id + ":512",
       "rdm.setDmxStartAddress"},
      {[&] { return c.setDmxPersonality(d, 4); }, "rdm.setDmxPersonality:" + id + ":4",
       "rdm.setDmxPersonality"},
      {[&] { return c.resetDevice(d, 0xFF, std::nullopt); }, "rdm.resetDevice:" + id + ":255:-",
       "rdm.resetDevice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expectedCall);
    world.script.refusal.reset();
    CommandResult result = row.call();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(commandResultText(result), row.expectedId);
    // A refusal comes back as the runner gave it.
    world.script.refusal = RdmError::Timeout;
    result = row.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CommandError(RdmError::Timeout));
    EXPECT_THAT(world.log.take(), ElementsAre(row.expectedCall, row.expectedCall));
  }
}

// Each page operation reaches the Tolvex runner with the device and its argument, whether the
// device has a Tolvex client or not (the runner decides), and its answer comes back as given.
TEST(DeviceControllerTest, TolvexPageOperationsGoToTheTolvexRunnerUnchanged) {
  using namespace org::openapitools::server::model;
  ControllerWorld world;
  DeviceController& c = world.controller;
  const ResolvedDevice d = plainDevice();
  const std::string id = kId;

  TolvexDeviceSettingsUpdate settings;
  settings.setDeviceName("Stage Left");
  TolvexDmxPortUpdate port;
  port.setLabel("Port A");
  TolvexDmxInputUpdate input;
  input.setLabel("In B");
  TolvexDmxMergeUpdate merge;
  merge.setMergeMode(2);
  TolvexNetworkPort networkPort;
  networkPort.setPtNetPortName("Uplink");
  TolvexNetworkQoS qos;
  qos.setPtNetQosMode(1);
  TolvexNetworkVlan vlan;
  vlan.setPtNetVlanId(30);
  TolvexNetworkIgmp igmp;
  igmp.setPtNetQueryInterval(125);
  TolvexCueSettings cueSettings;
  cueSettings.setFadeOffTime(4);
  TolvexRunCue runCue;
  runCue.setCueNumber(7);
  TolvexSaveCue saveCue;
  saveCue.setCueNumber(8);
  TolvexCueOption cueOption;
  cueOption.setCueNumber(9);
  cueOption.setName("Blackout");
  TolvexLoadUserPreset userPreset;
  userPreset.setPresetNumber(2);
  TolvexLoadFactoryPreset factoryPreset;
  factoryPreset.setPresetIndex(3);
  TolvexSaveUserPreset savePreset;
  savePreset.setPresetIndex(4);
  savePreset.setName("Show");
  TolvexRemoteInputUpdate remote;
  remote.setIndex(5);
  TolvexRemoteInputSettingsUpdate remoteSettings;
  remoteSettings.setInputPriority(100);
  TolvexOutputPortUpdate output;
  output.setUniverse(12);
  TolvexEmergencyCueUpdate emergency;
  emergency.setCueNumber(6);

  struct Row {
    std::string operation;
    std::function<CommandResult()> call;
    nlohmann::json given;  // null: the operation takes no argument
    std::function<nlohmann::json()> received;
    std::string requestId;
  };
  std::any& seen = world.tolvexRunner.argument;
  auto as = [&seen]<typename T>(const T&) {
    return [&seen] { return nlohmann::json(std::any_cast<const T&>(seen)); };
  };
  using DmxPorts = std::vector<TolvexDmxPortUpdate>;
  using DmxInputs = std::vector<TolvexDmxInputUpdate>;
  using NetworkPorts = std::vector<TolvexNetworkPort>;
  using RemoteInputs = std::vector<TolvexRemoteInputUpdate>;
  using OutputPorts = std::vector<TolvexOutputPortUpdate>;
  const DmxPorts ports = {{}, port};
  const DmxInputs inputs = {input};
  const NetworkPorts networkPorts = {networkPort, networkPort};
  const RemoteInputs remotes = {remote};
  const OutputPorts outputs = {{}, output};
  const std::vector<Row> rows = {
      {"setSettings", [&] { return c.setSettings(d, settings, std::string("R7")); }, settings,
       as(settings), "R7"},
      {"setDmxPorts", [&] { return c.setDmxPorts(d, ports); }, ports, as(ports), ""},
      {"setDmxInputs", [&] { return c.setDmxInputs(d, inputs); }, inputs, as(inputs), ""},
      {"setDmxMerge", [&] { return c.setDmxMerge(d, merge); }, merge, as(merge), ""},
      {"setNetworkPorts", [&] { return c.setNetworkPorts(d, networkPorts); }, networkPorts,
       as(networkPorts), ""},
      {"setNetworkQoS", [&] { return c.setNetworkQoS(d, qos); }, qos, as(qos), ""},
      {"setNetworkVlan", [&] { return c.setNetworkVlan(d, vlan); }, vlan, as(vlan), ""},
      {"setNetworkIgmp", [&] { return c.setNetworkIgmp(d, igmp); }, igmp, as(igmp), ""},
      {"setCueOption", [&] { return c.setCueOption(d, cueOption); }, cueOption, as(cueOption), ""},
      {"saveCueSettings", [&] { return c.saveCueSettings(d, cueSettings); }, cueSettings,
       as(cueSettings), ""},
      {"runCue", [&] { return c.runCue(d, runCue); }, runCue, as(runCue), ""},
      {"saveCue", [&] { return c.saveCue(d, saveCue); }, saveCue, as(saveCue), ""},
      {"loadUserPreset", [&] { return c.loadUserPreset(d, userPreset); }, userPreset,
       as(userPreset), ""},
      {"loadFactoryPreset", [&] { return c.loadFactoryPreset(d, factoryPreset); }, factoryPreset,
       as(factoryPreset), ""},
      {"saveUserPreset", [&] { return c.saveUserPreset(d, savePreset); }, savePreset,
       as(savePreset), ""},
      {"setRemoteInputs", [&] { return c.setRemoteInputs(d, remotes); }, remotes, as(remotes), ""},
      {"setRemoteInputSettings", [&] { return c.setRemoteInputSettings(d, remoteSettings); },
       remoteSettings, as(remoteSettings), ""},
      {"setOutputPorts", [&] { return c.setOutputPorts(d, outputs); }, outputs, as(outputs), ""},
      {"setEmergencyCue", [&] { return c.setEmergencyCue(d, emergency); }, emergency, as(emergency),
       ""},
      {"testEmergencyCue", [&] { return c.testEmergencyCue(d); }, nullptr,
       [&] { return nlohmann::json(seen.has_value()); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    const std::string expectedCall =
        "tolvex." + row.operation + ":" + id + (row.requestId.empty() ? "" : ":" + row.requestId);
    world.script.refusal.reset();
    seen.reset();
    CommandResult result = row.call();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(commandResultText(result), "tolvex." + row.operation);
    EXPECT_EQ(row.received(), row.given.is_null() ? nlohmann::json(false) : row.given);
    world.script.refusal = DeviceError::Unsupported;
    result = row.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CommandError(DeviceError::Unsupported));
    EXPECT_THAT(world.log.take(), ElementsAre(expectedCall, expectedCall));
  }
  // Nothing of it went past the runner: the runner owns the commands.
  EXPECT_TRUE(world.coordinator.submitted.empty());
}

TEST(DeviceControllerTest, RebootAndFactoryResetNeedATolvexClient) {
  ControllerWorld world;
  ResolvedDevice node = plainDevice();  // an Art-Net node without Tolvex client
  for (auto call : {&DeviceController::rebootDevice, &DeviceController::factoryResetDevice}) {
    CommandResult result = (world.controller.*call)(node, std::string("R"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(commandErrorMessage(result.error()), "Device does not support this operation");
  }
  EXPECT_TRUE(world.log.take().empty());

  ASSERT_NE(world.managers.tolvex.addDevice("10.0.0.7", 80, ""), nullptr);
  node.tolvexDevice = world.managers.tolvex.getSharedDevice("10.0.0.7");
  EXPECT_EQ(commandResultText(world.controller.rebootDevice(node, std::string("R"))),
            "tolvex.rebootDevice");
  EXPECT_EQ(commandResultText(world.controller.factoryResetDevice(node, std::nullopt)),
            "tolvex.factoryResetDevice");
  EXPECT_THAT(world.log.take(),
              ElementsAre("tolvex.rebootDevice:" + std::string(kId) + ":R",
                          "tolvex.factoryResetDevice:" + std::string(kId) + ":-"));
}

TEST(DeviceControllerTest, SessionCallbackMayClearOrReplaceItselfWhileRunning) {
  ControllerWorld world;
  std::vector<std::string> seen;
  world.controller.setFirmwareUpdateSessionChangedCallback([&](const std::string& id) {
    seen.push_back("first:" + id);
    world.controller.setFirmwareUpdateSessionChangedCallback(
        [&](const std::string& next) { seen.push_back("second:" + next); });
  });
  world.controller.notifyFirmwareUpdateSessionChanged("a");
  world.controller.notifyFirmwareUpdateSessionChanged("b");
  world.controller.setFirmwareUpdateSessionChangedCallback([&](const std::string& id) {
    seen.push_back("clearing:" + id);
    world.controller.clearFirmwareUpdateSessionChangedCallback();
  });
  auto done = std::async(std::launch::async, [&] {
    world.controller.notifyFirmwareUpdateSessionChanged("c");
    world.controller.notifyFirmwareUpdateSessionChanged("d");
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THAT(seen, ElementsAre("first:a", "second:b", "clearing:c"));
}

TEST(DeviceControllerTest, QueuedStepsRunOnTheNextTickOnly) {
  ControllerWorld world;
  std::vector<int> ran;
  // Posted from a receive thread.
  std::thread([&] { world.controller.post([&] { ran.push_back(1); }); }).join();
  EXPECT_TRUE(ran.empty());
  world.controller.post([&] {
    ran.push_back(2);
    world.controller.post([&] { ran.push_back(3); });  // waits for the tick after
  });
  world.controller.tick();
  EXPECT_THAT(ran, ElementsAre(1, 2));
  world.controller.tick();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  world.controller.tick();
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
}

// The runner reports a reset from inside the controller core's tick, with the tick lock held;
// the handling takes that lock, so it must wait for the controller's own tick.
TEST(DeviceControllerTest, DeviceResetWaitsForTheTickAndDropsTheCachedPages) {
  ControllerWorld world;
  tolvex::TolvexDeviceInfo info;
  info.connectionState = tolvex::TolvexConnectionState::Connected;
  info.firmwareVersion = "2.1";
  info.webVersion = "1.4";
  info.onTime = "5h";
  info.lastSeenUs = 77;
  info.macAddress = "AA:BB:CC:DD:EE:FF";
  info.settings.emplace();
  info.dmxPorts.emplace();
  UnifiedDevice device(UnifiedDeviceId(kUuid, IPv4::fromOctets(10, 0, 0, 7), RdmUid(), AcnCid{}));
  device.addDevice(UnifiedDevice::Protocol::TOLVEX, &info);
  ASSERT_TRUE(world.managers.unified.addDevice(device));
  world.log.take();

  std::future<void> reported;  // outlives the lock, so a deadlock fails instead of hanging
  {
    TickLock coreTick = world.managers.lockTick();
    reported = std::async(std::launch::async,
                          [&] { world.tolvexRunner.callbacks.onDeviceResetting(kId); });
    EXPECT_EQ(reported.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  reported.wait();
  EXPECT_EQ(info.firmwareVersion, "2.1");
  world.controller.tick();
  EXPECT_EQ(world.log.take().front(), "setConnectionStatus:" + std::string(kId) + ":0");
  EXPECT_EQ(info.connectionState, tolvex::TolvexConnectionState::Disconnected);
  EXPECT_EQ(info.firmwareVersion, "");
  EXPECT_EQ(info.webVersion, "");
  EXPECT_EQ(info.onTime, "");
  EXPECT_EQ(info.lastSeenUs, 0);
  EXPECT_FALSE(info.settings.has_value());
  EXPECT_FALSE(info.dmxPorts.has_value());
  EXPECT_EQ(info.macAddress, "AA:BB:CC:DD:EE:FF");

  // An id that is no UUID only marks the row; an empty one does nothing.
  world.controller.handleDeviceReset("not-a-uuid");
  world.controller.handleDeviceReset("");
  EXPECT_THAT(world.log.take(), ElementsAre("setConnectionStatus:not-a-uuid:0"));
}

}  // namespace
