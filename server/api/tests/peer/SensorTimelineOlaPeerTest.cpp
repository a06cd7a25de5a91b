// Sensor refresh and timeline through the device API over the whole controller and its network
// managers, against olad's dummy sensor responder behind olad's Art-Net node in a namespace of
// its own: after a refresh the timeline's raw values are what ola_rdm_get reads.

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
#include "FakeDeviceController.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OlaPeer.h"
#include "OvNetworkManagers.h"
#include "StringFunctions.h"
#include "UnifiedDevice.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

constexpr const char* kDeviceId = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
constexpr Uuid kDeviceUuid = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                              0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};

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
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.74.0.1/24");
  peer.addAddress("veth-o", "10.74.0.2/24");
  mx::test::OlaPeer ola(peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  controller_test::LiveController controller(ours, "veth-m", IPv4::fromOctets(10, 74, 0, 1));
  OvNetworkManagers managers(*controller);

  // olad's sensor responder: the one of its six whose record counts sensors.
  std::optional<RdmUid> sensorUid;
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        for (uint32_t id = 0xFFFFFF00; id <= 0xFFFFFF05; ++id) {
          const auto record = controller->rdmDevices().copyRemoteDevice(RdmUid(0x7A70, id));
          if (record && record->sensorCount > 0) sensorUid = RdmUid(0x7A70, id);
        }
        return sensorUid.has_value();
      },
      std::chrono::seconds(60)))
      << ola.log();
  const std::string uidText = StringFunctions::rdmUidToString(*sensorUid);

  // The API resolves its id to a device with that UID.
  UnifiedDevice device{UnifiedDeviceId(kDeviceUuid, IPv4(), *sensorUid, AcnCid{})};
  mx::test::FakeDeviceController deviceController;
  deviceController.resolver = [&](const std::string& id) {
    ResolvedDevice resolved;
    if (id == kDeviceId) resolved.unifiedDevice = &device;
    return resolved;
  };
  mx::core::DeviceApiOV api(deviceController, nullptr, &managers, nullptr);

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
            const auto reply = api.deviceDeviceIdSensorsRefreshPost(kDeviceId, true);
            EXPECT_EQ(reply.getStatus(), "200") << reply.getMessage();
            asked = Clock::now();
          }
          const auto history = managers.sensorHistory(*sensorUid, 0);
          return history.size() > before || (history.size() == 720 && before == 720);
        },
        std::chrono::seconds(30)));
    const auto timeline = api.deviceDeviceIdSensorTimelineGet(kDeviceId, 0);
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
