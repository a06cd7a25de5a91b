#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmHandlerTable.h"
#include "RdmTestSupport.h"

// Random parameter data for every PID of the table, as requests to our responder and as
// answers from a few devices. Run under the sanitizers this checks that no handler reads or
// writes past its data, that every reply is a well-formed frame, and that no answer grows a
// record past its caps (38 interfaces, sensors 0..254, 46 slots, 115 list entries).

namespace {

using namespace rdm;

constexpr uint32_t kHandlerSeed = 0x16D47A;
constexpr int kRoundsPerPid = 1500;

void seedLocal(RdmDevice& local) {
  for (uint32_t id = 0; id < 4; ++id) {
    E137_2::Interface i;
    i.interfaceId = id;
    i.dhcp = uint8_t(id & 1);
    local.interfaces.add(id, i);
  }
  for (uint8_t n = 0; n < 4; ++n) {
    SensorDefinition s;
    s.recordedValueSupport = n;
    s.description.fill('d');  // no terminator within 32: the answer must stop at 32
    s.description.back() = '\0';
    local.sensors.add(n, s);
  }
  for (size_t i = 0; i < RdmDevice::kMaxSlots; ++i) {
    local.slots[i].slotOffset = uint16_t(i);
    local.slots[i].description.fill('s');
  }
  local.slotCount = 0xFFFF;  // past the table: readers stop at 46
  local.personalityCount = 4;
  local.deviceLabel.fill('L');
}

// Lengths near the interesting bounds more often than elsewhere.
size_t randomLength(std::mt19937& random, const RdmHandler& handler) {
  switch (random() % 4) {
    case 0:
      return random() % 12;
    case 1:
      return std::min<size_t>(RDM_MAX_PARAMETER_DATA_LENGTH, handler.minPdl() + random() % 3);
    case 2:
      return std::min<size_t>(RDM_MAX_PARAMETER_DATA_LENGTH, handler.maxPdl() + random() % 3);
    default:
      return random() % (RDM_MAX_PARAMETER_DATA_LENGTH + 1);
  }
}

void expectWithinCaps(const RdmDevice& d) {
  EXPECT_LE(d.interfaces.size(), RdmDevice::kMaxInterfaces);
  EXPECT_LE(d.sensors.size(), RdmDevice::kMaxSensors);
  EXPECT_FALSE(d.sensors.containsKey(0xFF));
  EXPECT_LE(d.slotCount, RdmDevice::kMaxSlots);
  EXPECT_LE(d.supportedParameters.size(), 115u);
  EXPECT_LE(d.productDetailIds.size(), 115u);
  EXPECT_LE(d.languages.size(), 115u);
  EXPECT_LE(d.personalityDescriptions.size(), 255u);
}

TEST(RdmHandlerRandomDataTest, RandomDataForEveryPidKeepsRecordsWithinTheirCaps) {
  rdm_test::QuietLog quiet;
  std::mt19937 random(kHandlerSeed);
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  RdmControllerManager manager(devices, clock, config);
  devices.withLock([&] { seedLocal(*devices.getLocalDevice()); });
  static const uint8_t classes[] = {GET_COMMAND, SET_COMMAND, GET_COMMAND_RESPONSE,
                                    SET_COMMAND_RESPONSE};

  for (const RdmHandlerTableEntry& entry : rdmHandlerTable()) {
    const RdmHandler& handler = *entry.handler;
    SCOPED_TRACE(handler.pid());
    for (int round = 0; round < kRoundsPerPid; ++round) {
      std::vector<uint8_t> data(randomLength(random, handler));
      for (uint8_t& byte : data) byte = uint8_t(random());
      // Often name an interface, sensor or slot the local record has.
      if (!data.empty() && random() % 2 == 0) {
        if (data.size() >= 4) {
          data[0] = data[1] = data[2] = 0;
          data[3] = uint8_t(random() % 5);
        } else {
          data[0] = uint8_t(random() % 5);
        }
      }
      const uint8_t commandClass = classes[random() % 4];
      const RdmUid source(0x4D43, random() % 3);
      const RdmFrame frame = (commandClass & 1)
                                 ? rdm_test::makeFrame(rdm_test::kController, source, commandClass,
                                                       handler.pid(), data)
                                 : rdm_test::makeRequest(handler.pid(), data, commandClass);
      RdmFrame reply;
      RdmDispatchResult result;
      result.response = &reply;
      if (commandClass & 1) {
        manager.receiveAnswer(frame, frame.validLength(), result, RdmTransport::ART_RDM);
        ASSERT_FALSE(result.ready);
      } else if (manager.handleRequest(frame, frame.validLength(), result, RdmTransport::ART_RDM)) {
        ASSERT_TRUE(isRdmChecksumValid(reply));
        ASSERT_TRUE(reply.isPdlConsistent());
        ASSERT_EQ(reply.parameterId(), handler.pid());
      }
      if (round % 16 == 0) {
        devices.withLock([&] {
          for (const auto& [uid, record] : devices.getRemoteDevices()) expectWithinCaps(record);
        });
      }
    }
  }
  devices.withLock([&] {
    EXPECT_EQ(devices.getLocalDevice()->interfaces.size(), 4u) << "requests add no interface";
    EXPECT_EQ(devices.getLocalDevice()->sensors.size(), 4u) << "requests add no sensor";
    for (const auto& [uid, record] : devices.getRemoteDevices()) expectWithinCaps(record);
    EXPECT_LE(devices.getRemoteDevices().size(), 3u);
  });
}

}  // namespace
