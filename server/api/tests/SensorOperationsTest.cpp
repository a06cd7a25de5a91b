// Sensor refresh and timeline of a device's RDM sensors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "DeviceNotFoundError.h"
#include "FtcNetworkManagers.h"
#include "RdmFtcTestWorld.h"

namespace {

using mx::test::FtcWorld;
using mx::test::FtcWorldOptions;

constexpr RdmUid kIdentityUid{0x7a70, 0x00000042};

std::string outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const mx::core::DeviceNotFoundError& e) {
    return std::string("not found: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid: ") + e.what();
  }
}

TEST(SensorOperationsTest, RefreshAsksThePollerForTheDevicesUid) {
  struct Row {
    const char* what;
    bool managers;
    bool uid;
    std::string id;
    std::string reply;  // "status message", or the error
  };
  const std::string unknown = FtcWorld::kUnknownId;
  const std::vector<Row> rows = {
      {"a device without an RDM UID", true, false, FtcWorld::kId,
       "400 Device does not expose an RDM UID"},
      {"no network managers", false, true, FtcWorld::kId, "500 Sensor refresh is unavailable"},
      {"an unknown device", true, true, unknown, "not found: Device not found: " + unknown},
      {"a device with a UID", true, true, FtcWorld::kId, "200 Command executed successfully"},
  };
  for (const Row& row : rows) {
    for (const bool passive : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (passive ? " / passive" : ""));
      FtcWorld world(FtcWorldOptions{.managers = row.managers});
      if (row.uid) world.world.unified.setRdmUid(kIdentityUid);
      const std::string reply = outcome([&] {
        const auto response = world.api->deviceDeviceIdSensorsRefreshPost(row.id, passive);
        EXPECT_EQ(response.getType(), response.getStatus() == "200" ? "success" : "error");
        EXPECT_FALSE(response.deviceWillDisconnectIsSet());
        if (response.getStatus() == "200") {
          EXPECT_TRUE(StringFunctions::parseUuid(response.getRequestId()).has_value());
        } else {
          EXPECT_EQ(response.getRequestId(), "");
        }
        return response.getStatus() + " " + response.getMessage();
      });
      EXPECT_EQ(reply, row.reply);
      if (row.reply.starts_with("200")) {
        ASSERT_EQ(world.managers.polls.size(), 1u);
        EXPECT_EQ(world.managers.polls[0].first, kIdentityUid);
        EXPECT_EQ(world.managers.polls[0].second, passive);
      } else {
        EXPECT_TRUE(world.managers.polls.empty());
      }
    }
  }
}

TEST(SensorOperationsTest, EveryRefreshHasAFreshRequestId) {
  FtcWorld world;
  world.world.unified.setRdmUid(kIdentityUid);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.insert(world.api->deviceDeviceIdSensorsRefreshPost(FtcWorld::kId, false).getRequestId());
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(SensorOperationsTest, TimelineListsTheRecordedSamples) {
  // 1700000000.1234 s: 123.4 ms after a whole second.
  const int64_t time = 17'000'000'001'234'000LL;
  std::vector<OVPollManager::SensorSample> history = {
      {time, 21.5, 215, -40, 300, 100},
      {time + 10'000'000, -0.25, -25, -32768, 32767, 0},
  };
  const std::string samples =
      R"({"samples":[{"highestDetectedValue":300,"lowestDetectedValue":-40,"rawValue":215,)"
      R"("recordedValue":100,"timestampMs":1700000000123,"value":21.5},)"
      R"({"highestDetectedValue":32767,"lowestDetectedValue":-32768,"rawValue":-25,)"
      R"("recordedValue":0,"timestampMs":1700000001123,"value":-0.25}]})";
  const std::string empty = R"({"samples":[]})";
  const std::string unknown = FtcWorld::kUnknownId;
  struct Row {
    const char* what;
    bool managers;
    bool uid;
    bool recorded;
    std::string id;
    uint32_t sensor;
    std::string reply;
    bool asked;
  };
  const std::vector<Row> rows = {
      {"samples in the order kept", true, true, true, FtcWorld::kId, 7, samples, true},
      {"sensor 255 with nothing recorded", true, true, false, FtcWorld::kId, 255, empty, true},
      {"sensor 256", true, true, true, FtcWorld::kId, 256,
       "invalid: sensorId must be between 0 and 255", false},
      {"no managers, even for 256", false, true, true, FtcWorld::kId, 256, empty, false},
      {"no RDM UID", true, false, true, FtcWorld::kId, 1, empty, false},
      {"an unknown device", true, true, true, unknown, 1, "not found: Device not found: " + unknown,
       false},
      {"an unknown device without managers", false, true, true, unknown, 1,
       "not found: Device not found: " + unknown, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FtcWorld world(FtcWorldOptions{.managers = row.managers});
    if (row.uid) world.world.unified.setRdmUid(kIdentityUid);
    if (row.recorded) world.managers.history = history;
    EXPECT_EQ(outcome([&] {
                return world.api->deviceDeviceIdSensorTimelineGet(row.id, row.sensor).dump();
              }),
              row.reply);
    if (row.asked) {
      ASSERT_EQ(world.managers.historyAsked.size(), 1u);
      EXPECT_EQ(world.managers.historyAsked[0].first, kIdentityUid);
      EXPECT_EQ(world.managers.historyAsked[0].second, row.sensor);
    } else {
      EXPECT_TRUE(world.managers.historyAsked.empty());
    }
  }
}

}  // namespace
