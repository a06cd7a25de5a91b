// Sensor refresh and timeline through the device API over the real device controller, the whole
// controller core and its network managers, against olad's dummy sensor responder behind olad's
// Art-Net node in a namespace of its own: after a refresh the timeline's raw values are what
// ola_rdm_get reads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DeviceApiOV.h"
#include "DeviceControllerRig.h"
#include "OlaPeer.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mx::test::DeviceControllerRig;

// The number after "Present Value:" in ola_rdm_get's sensor_value output.
std::optional<int> presentValue(const std::string& output) {
  const size_t at = output.find("Present Value:");
  if (at == std::string::npos) return std::nullopt;
  const char* start = output.c_str() + at + std::strlen("Present Value:");
  char* end = nullptr;
  const long value = std::strtol(start, &end, 10);
  if (end == start) return std::nullopt;
  return int(value);
}

TEST(SensorTimelineOlaPeerTest, AfterARefreshTheTimelineHoldsWhatOlaReads) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  DeviceControllerRig rig("st", 85);
  mx::test::OlaPeer ola(rig.peer());
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  rig.start();
  OvNetworkManagers& managers = *rig.managers;

  // olad's sensor responder: the one of its six whose record counts sensors.
  std::optional<RdmUid> sensorUid;
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        for (uint32_t id = 0xFFFFFF00; id <= 0xFFFFFF05; ++id) {
          const auto record = rig.controller->rdmDevices().copyRemoteDevice(RdmUid(0x7A70, id));
          if (record && record->sensorCount > 0) sensorUid = RdmUid(0x7A70, id);
        }
        return sensorUid.has_value();
      },
      60s))
      << ola.log();
  const std::string uidText = StringFunctions::rdmUidToString(*sensorUid);

  // The API resolves the device's id through the device controller.
  const std::optional<std::string> found =
      rig.waitForDevice([&](UnifiedDevice& d) { return d.getId().getRdmUid() == *sensorUid; }, 30s);
  ASSERT_TRUE(found) << ola.log();
  const std::string deviceId = *found;
  ASSERT_TRUE(rig.device->resolveDevice(deviceId).unifiedDevice != nullptr);
  mx::core::DeviceApiOV api(*rig.device, nullptr, rig.managers.get(), rig.view.get());

  // The value may move between our read and olad's, so a few rounds are allowed.
  bool equal = false;
  std::string last;
  for (int round = 0; round < 5 && !equal; ++round) {
    const size_t before = managers.sensorHistory(*sensorUid, 0).size();
    // Asked again now and then: the poller may not have taken the device's sensors in yet.
    auto asked = Clock::now() - std::chrono::seconds(10);
    ASSERT_TRUE(mx::test::waitUntil(
        [&] {
          if (Clock::now() - asked > std::chrono::seconds(2)) {
            const auto reply = api.deviceDeviceIdSensorsRefreshPost(deviceId, true);
            EXPECT_EQ(reply.getStatus(), "200") << reply.getMessage();
            asked = Clock::now();
          }
          const auto history = managers.sensorHistory(*sensorUid, 0);
          return history.size() > before || (history.size() == 720 && before == 720);
        },
        30s));
    const auto timeline = api.deviceDeviceIdSensorTimelineGet(deviceId, 0);
    const auto read = ola.rdmGet(1, uidText, "sensor_value", {"0"});
    const std::optional<int> present = presentValue(read.output);
    ASSERT_TRUE(present) << read.output;
    ASSERT_FALSE(timeline["samples"].empty());
    const nlohmann::json& sample = timeline["samples"].back();
    last = sample.dump() + " / " + read.output;
    equal = sample["rawValue"] == *present;
    EXPECT_GT(sample["timestampMs"].get<int64_t>(), 1'600'000'000'000LL);
  }
  EXPECT_TRUE(equal) << last;
}

}  // namespace
