#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "UnifiedDeviceManager.h"

namespace {

using namespace rdm;
using Protocol = UnifiedDevice::Protocol;
using rdm_test::kDevice;
using rdm_test::labelBytes;
using rdm_test::makeAnswer;

TEST(RdmControllerManagerTest, EngineFaceAndConfiguration) {
  OVConfig config;
  rdm_test::loadConfig(config, R"({"protocols":{"rdm":{"timeout_ms":1500}}})");
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  EXPECT_EQ(manager.protocolIndex(), 1);
  EXPECT_EQ(manager.name(), "RDM");
  EXPECT_TRUE(manager.getDeviceLinks().empty());
  EXPECT_FALSE(manager.reservedFlag());
  EXPECT_TRUE(manager.reservedList().empty());
  EXPECT_EQ(manager.getMode(), ProtocolMode::Active);
  EXPECT_TRUE(manager.queriesEnabled());
  EXPECT_EQ(devices.timeoutMs(), 1500);
  EXPECT_EQ(devices.copyLocalDevice().supportedParameters.size(), 43u);
  EXPECT_EQ(devices.allSupportedPids(), devices.copyLocalDevice().supportedParameters);
}

TEST(RdmControllerManagerTest, PassiveModeKeepsEveryRecordActiveExpiresThem) {
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  devices.markAnswered(kDevice, 1);
  manager.setMode(ProtocolMode::Passive);
  manager.removeTimeoutedDevices(int64_t(1) << 60);
  EXPECT_EQ(devices.copyRemoteDevice(kDevice)->state, util::DeviceInfoBase::Answering);
  manager.setMode(ProtocolMode::Active);
  manager.removeTimeoutedDevices(int64_t(1) << 60);
  EXPECT_EQ(devices.copyRemoteDevice(kDevice)->state, util::DeviceInfoBase::Silent);
}

TEST(RdmControllerManagerTest, AnswersAreEvaluatedWithQueriesSwitchedOff) {
  OVConfig config;
  rdm_test::loadConfig(config, R"({"protocols":{"rdm":{"queries_enabled":false}}})");
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  EXPECT_FALSE(manager.queriesEnabled());
  RdmDispatchResult result;
  const RdmFrame answer = makeAnswer(DEVICE_HOURS, {0, 0, 0, 42});
  manager.receiveAnswer(answer.message(), result, RdmTransport::LLRP);
  EXPECT_EQ(devices.copyRemoteDevice(kDevice)->deviceHours, 42u);
}

// What the engine writes and dispatches reaches the controller's counters by command class;
// a refused write, or a reporter taken away, counts nothing.
TEST(RdmControllerManagerTest, RequestsAndAnswersAreCounted) {
  struct Counts final : IRdmStatisticsReporter {
    std::vector<int> written, dispatched;
    void recordRdmRequestWritten(uint8_t commandClass) override { written.push_back(commandClass); }
    void recordRdmAnswerDispatched(uint8_t commandClass) override {
      dispatched.push_back(commandClass);
    }
  } counts;
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  manager.setStatisticsReporter(&counts);
  std::array<uint8_t, 257> buffer{};
  EXPECT_FALSE(manager.writeRequest(kDevice, buffer, GET_COMMAND, DEVICE_INFO, {}).empty());
  EXPECT_FALSE(
      manager.writeRequest(kDevice, buffer, SET_COMMAND, IDENTIFY_DEVICE, std::array<uint8_t, 1>{1})
          .empty());
  // DISC_MUTE
  EXPECT_FALSE(manager.writeRequest(kDevice, buffer, DISCOVERY_COMMAND, 0x0002, {}).empty());
  EXPECT_TRUE(
      manager.writeRequest(kDevice, std::span(buffer).first(10), GET_COMMAND, DEVICE_INFO, {})
          .empty());
  RdmDispatchResult result;
  manager.receiveAnswer(makeAnswer(DEVICE_HOURS, {0, 0, 0, 42}).message(), result,
                        RdmTransport::ART_RDM);
  EXPECT_EQ(counts.written, (std::vector<int>{GET_COMMAND, SET_COMMAND, DISCOVERY_COMMAND}));
  EXPECT_EQ(counts.dispatched, (std::vector<int>{GET_COMMAND_RESPONSE}));

  manager.setStatisticsReporter(nullptr);
  (void)manager.writeRequest(kDevice, buffer, GET_COMMAND, DEVICE_INFO, {});
  manager.receiveAnswer(makeAnswer(DEVICE_HOURS, {0, 0, 0, 43}).message(), result,
                        RdmTransport::ART_RDM);
  EXPECT_EQ(counts.written.size(), 3u);
  EXPECT_EQ(counts.dispatched.size(), 1u);
}

TEST(RdmControllerManagerTest, TheNewestManagerIsTheProcessWideOne) {
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager firstTable, secondTable;
  auto first = std::make_unique<RdmControllerManager>(firstTable, clock, config);
  EXPECT_EQ(RdmControllerManager::processWideManager(), first.get());
  auto second = std::make_unique<RdmControllerManager>(secondTable, clock, config);
  EXPECT_EQ(RdmControllerManager::processWideManager(), second.get());
  first.reset();
  EXPECT_EQ(RdmControllerManager::processWideManager(), second.get());
  second.reset();
  EXPECT_EQ(RdmControllerManager::processWideManager(), nullptr);
}

// The demo server runs the controller and every simulated responder in one process, each
// engine over its own table.
TEST(RdmControllerManagerTest, EnginesInOneProcessKeepTheirOwnTables) {
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager controllerTable, responderTable;
  RdmControllerManager controller(controllerTable, clock, config);
  RdmControllerManager responder(responderTable, clock, config);
  responderTable.setLocalUid(kDevice);
  responderTable.withLock([&] { responderTable.getLocalDevice()->dmxStartAddress = 17; });
  controllerTable.withLock([&] { controllerTable.getLocalDevice()->dmxStartAddress = 99; });

  std::array<uint8_t, 257> buffer{};
  const auto request = controller.writeRequest(kDevice, buffer, GET_COMMAND, DMX_START_ADDRESS, {});
  RdmFrame reply;
  RdmDispatchResult result;
  result.response = &reply;
  ASSERT_TRUE(responder.handleRequest(request, result, RdmTransport::LLRP));
  EXPECT_EQ(reply.sourceUid(), kDevice);
  EXPECT_EQ(readRdmUint16(reply.bytes, 24), 17);

  RdmDispatchResult answer;
  controller.receiveAnswer(reply.message(), answer, RdmTransport::LLRP);
  EXPECT_EQ(controllerTable.copyRemoteDevice(kDevice)->dmxStartAddress, 17);
  EXPECT_EQ(responderTable.remoteDeviceCount(), 0u);
  EXPECT_EQ(controllerTable.copyLocalDevice().dmxStartAddress, 99);
}

class RdmBridgeTest : public ::testing::Test {
 protected:
  RdmBridgeTest() { unified.addProtocolManager(&manager); }

  void answer(const RdmFrame& frame) {
    RdmDispatchResult result;
    RdmFrame reply;
    result.response = &reply;
    manager.receiveAnswer(frame.message(), result, RdmTransport::ART_RDM);
    ASSERT_EQ(result.status, RDM_DISPATCH_OK);
  }

  // Table lock before the unified manager's, as everywhere.
  size_t devicesPointingInto(RdmDeviceInfoManager& table) {
    size_t count = 0;
    table.withLock([&] {
      unified.forEachDevice([&](UnifiedDevice& device) {
        for (const auto& [uid, record] : table.getRemoteDevices()) {
          for (const auto& [protocol, info] : device.getDeviceInfos()) count += info == &record;
        }
        return true;
      });
    });
    return count;
  }

  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager{devices, clock, config};
  UnifiedDeviceManager unified;
  RdmUnifiedDeviceBridge bridge{&devices};
};

TEST_F(RdmBridgeTest, WithoutAUnifiedManagerOnlyRecordsAreMade) {
  answer(makeAnswer(DEVICE_LABEL, labelBytes("Spot")));
  EXPECT_EQ(devices.remoteDeviceCount(), 1u);
  EXPECT_EQ(unified.deviceCount(), 0u);
}

TEST_F(RdmBridgeTest, ANewUidBecomesAUnifiedDeviceThatShowsItsLabel) {
  bridge.setUnifiedDeviceManager(&unified);
  answer(makeAnswer(DEVICE_LABEL, labelBytes("Spot left")));
  answer(makeAnswer(DEVICE_HOURS, {0, 0, 0, 1}));
  ASSERT_EQ(unified.deviceCount(), 1u);
  const RdmDevice* record = devices.getRemoteDevice(kDevice);
  unified.withLock([&] {
    UnifiedDevice* device = unified.findByRdmUid(kDevice);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->getId().hasUuid());
    EXPECT_FALSE(device->getId().hasIp());
    EXPECT_FALSE(device->getId().hasCid());
    EXPECT_EQ(device->getDeviceInfo(Protocol::RDM), record);
    EXPECT_EQ(device->getDisplayName(), "Spot left");
  });
}

TEST_F(RdmBridgeTest, AUidThatAlreadyHasAUnifiedDeviceGetsTheRecordAttached) {
  bridge.setUnifiedDeviceManager(&unified);
  struct OtherRecord : util::DeviceInfoBase {};
  OtherRecord artnet, staleRdm;
  UnifiedDevice fromArtNet(UnifiedDeviceId(UnifiedDeviceId::generateUuid(),
                                           IPv4::fromOctets(10, 0, 0, 7), kDevice, zeroCid()));
  fromArtNet.addDevice(Protocol::ARTNET, &artnet);
  ASSERT_TRUE(unified.addDevice(fromArtNet));
  const RdmUid second(0x4D43, 2);
  UnifiedDevice withRdm(
      UnifiedDeviceId(UnifiedDeviceId::generateUuid(), IPv4(), second, zeroCid()));
  withRdm.addDevice(Protocol::RDM, &staleRdm);
  ASSERT_TRUE(unified.addDevice(withRdm));

  answer(makeAnswer(DEVICE_HOURS, {0, 0, 0, 1}));
  answer(makeAnswer(DEVICE_HOURS, {0, 0, 0, 1}, RESPONSE_TYPE_ACK, GET_COMMAND_RESPONSE, second));
  EXPECT_EQ(unified.deviceCount(), 2u) << "no second device for either UID";
  const RdmDevice* first = devices.getRemoteDevice(kDevice);
  const RdmDevice* other = devices.getRemoteDevice(second);
  unified.withLock([&] {
    UnifiedDevice* device = unified.findByRdmUid(kDevice);
    EXPECT_EQ(device->getDeviceInfo(Protocol::ARTNET), &artnet);
    EXPECT_EQ(device->getDeviceInfo(Protocol::RDM), first);
    EXPECT_EQ(unified.findByRdmUid(second)->getDeviceInfo(Protocol::RDM), other)
        << "the earlier RDM entry is replaced";
  });
}

TEST_F(RdmBridgeTest, AfterAClearNoUnifiedDevicePointsIntoTheTable) {
  bridge.setUnifiedDeviceManager(&unified);
  for (uint32_t i = 1; i <= 5; ++i) {
    answer(makeAnswer(DEVICE_LABEL, labelBytes("Unit"), RESPONSE_TYPE_ACK, GET_COMMAND_RESPONSE,
                      RdmUid(0x4D43, i)));
  }
  ASSERT_EQ(devicesPointingInto(devices), 5u);
  const uint32_t counter = devices.changeCounter();
  manager.clearDevices();  // the tick's clear, the unified devices stay
  EXPECT_EQ(devices.changeCounter(), counter + 1);
  EXPECT_EQ(unified.deviceCount(), 5u);
  unified.forEachDevice([&](UnifiedDevice& device) {
    EXPECT_EQ(device.getDeviceInfo(Protocol::RDM), nullptr);
    EXPECT_EQ(device.getDisplayName(), "Unknown");  // would read freed records otherwise
    return true;
  });
  unified.printStatus();

  // The same UIDs heard again attach their new records to the same unified devices.
  answer(makeAnswer(DEVICE_LABEL, labelBytes("Back"), RESPONSE_TYPE_ACK, GET_COMMAND_RESPONSE,
                    RdmUid(0x4D43, 3)));
  EXPECT_EQ(unified.deviceCount(), 5u);
  EXPECT_EQ(devicesPointingInto(devices), 1u);

  unified.clear();  // rediscovery: devices and the engine's table go
  EXPECT_EQ(devices.remoteDeviceCount(), 0u);
  EXPECT_EQ(devices.changeCounter(), counter + 2);
}

TEST_F(RdmBridgeTest, FieldChangesReachTheInstalledCallback) {
  std::vector<uint16_t> pids;
  bridge.setFieldChangedCallback(
      [&](const RdmUid&, RDMParameterID pid, const void*, size_t) { pids.push_back(pid); });
  answer(makeAnswer(DMX_START_ADDRESS, {0, 1}));
  answer(makeAnswer(DMX_START_ADDRESS, {0, 1}));
  answer(makeAnswer(DMX_START_ADDRESS, {0, 2}));
  EXPECT_EQ(pids, (std::vector<uint16_t>{DMX_START_ADDRESS, DMX_START_ADDRESS}));
}

}  // namespace
