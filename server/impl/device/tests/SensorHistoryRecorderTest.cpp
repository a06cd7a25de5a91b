// The sensor history recorder over readings on injected times, against the in-memory store.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FakeSensorHistoryRepository.h"
#include "SensorHistoryRecorder.h"

namespace {

using device_test::FakeSensorHistoryRepository;
using device_test::StoredSensorRow;

constexpr int64_t kTicksPerSecond = 10'000'000;
// A wall-clock time well after 1970, in 100-ns ticks.
constexpr int64_t kStart = 17'000'000'000LL * kTicksPerSecond / 10;

struct Reading {
  double atSeconds;
  std::string device = "dev-1";
  int32_t sensor = 0;
  std::optional<double> value = 21.5;
  std::optional<int32_t> raw = 215;
};

struct Expected {
  std::string rigId;
  std::string device;
  int32_t sensor;
  int64_t tsMs;
  std::optional<double> value;
  std::optional<int32_t> raw;
};

int64_t ticksAt(double seconds) { return kStart + static_cast<int64_t>(seconds * kTicksPerSecond); }
int64_t msAt(double seconds) { return ticksAt(seconds) / 10'000; }

struct Timeline {
  const char* what;
  int64_t debounceMs;
  std::string rigId;
  std::vector<Reading> readings;
  std::vector<Expected> stored;
};

std::vector<Reading> every(double from, double to, double step, std::optional<double> value,
                           std::optional<int32_t> raw, const std::string& device = "dev-1") {
  std::vector<Reading> out;
  for (double at = from; at <= to + 1e-9; at += step) out.push_back({at, device, 0, value, raw});
  return out;
}

template <class... Lists>
std::vector<Reading> joined(Lists... lists) {
  std::vector<Reading> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

TEST(SensorHistoryRecorder, Timelines) {
  std::vector<Reading> alternating;
  for (int n = 0; n < 30; ++n) {
    alternating.push_back({double(n), "dev-1", 0, n % 2 ? 22.0 : 21.5, n % 2 ? 220 : 215});
  }
  const Timeline timelines[] = {
      {"a settled value is stored once, at the refresh that sees it settle",
       5000,
       "rig-a",
       every(0, 12, 1, 21.5, 215),
       {{"rig-a", "dev-1", 0, msAt(5), 21.5, 215}}},
      {"a value that never settles is never stored", 5000, "rig-a", alternating, {}},
      {"debounce 0 stores at the second sight",
       0,
       "rig-a",
       every(0, 3, 1, 21.5, 215),
       {{"rig-a", "dev-1", 0, msAt(1), 21.5, 215}}},
      {"a changed raw value restarts the timer",
       5000,
       "rig-a",
       joined(every(0, 3, 1, 21.5, 215), every(4, 10, 1, 21.5, 216)),
       {{"rig-a", "dev-1", 0, msAt(9), 21.5, 216}}},
      {"two devices with one sensor id are tracked apart",
       2000,
       "rig-a",
       joined(std::vector<Reading>{{0, "dev-1"},
                                   {1, "dev-2", 0, 30.0, 300},
                                   {2, "dev-1"},
                                   {3, "dev-2", 0, 30.0, 300},
                                   {4, "dev-1"},
                                   {5, "dev-2", 0, 30.0, 300}}),
       {{"rig-a", "dev-1", 0, msAt(2), 21.5, 215}, {"rig-a", "dev-2", 0, msAt(3), 30.0, 300}}},
      {"without a rig the row is refused and still counts as stored",
       1000,
       "",
       every(0, 5, 1, 21.5, 215),
       {{"", "dev-1", 0, msAt(1), 21.5, 215}}},
      {"a return to an earlier value stores it again once it settles",
       2000,
       "rig-a",
       joined(every(0, 3, 1, 21.5, 215), every(4, 7, 1, 22.0, 220), every(8, 11, 1, 21.5, 215)),
       {{"rig-a", "dev-1", 0, msAt(2), 21.5, 215},
        {"rig-a", "dev-1", 0, msAt(6), 22.0, 220},
        {"rig-a", "dev-1", 0, msAt(10), 21.5, 215}}},
      {"a first sight without any reading only starts the timer",
       2000,
       "rig-a",
       every(0, 3, 1, std::nullopt, std::nullopt),
       {{"rig-a", "dev-1", 0, msAt(2), std::nullopt, std::nullopt}}},
  };
  for (const Timeline& timeline : timelines) {
    SCOPED_TRACE(timeline.what);
    FakeSensorHistoryRepository store;
    SensorHistoryRecorder recorder(store, timeline.debounceMs, [&] { return timeline.rigId; });
    for (const Reading& reading : timeline.readings) {
      recorder.record(reading.device, reading.sensor, reading.value, reading.raw,
                      ticksAt(reading.atSeconds));
    }
    const std::vector<StoredSensorRow> offered = store.offered();
    ASSERT_EQ(offered.size(), timeline.stored.size());
    for (size_t n = 0; n < offered.size(); ++n) {
      const Expected& want = timeline.stored[n];
      EXPECT_EQ(offered[n].rigId, want.rigId) << n;
      EXPECT_EQ(offered[n].row.deviceId, want.device) << n;
      EXPECT_EQ(offered[n].row.sensorId, want.sensor) << n;
      EXPECT_EQ(offered[n].row.ts, want.tsMs) << n;
      EXPECT_EQ(offered[n].row.value, want.value) << n;
      EXPECT_EQ(offered[n].row.rawValue, want.raw) << n;
    }
  }
}

TEST(SensorHistoryRecorder, NaNNeverSettles) {
  FakeSensorHistoryRepository store;
  SensorHistoryRecorder recorder(store, 0, [] { return std::string("rig-a"); });
  for (int n = 0; n < 5; ++n) {
    recorder.record("dev-1", 1, std::numeric_limits<double>::quiet_NaN(), 7, ticksAt(n));
  }
  EXPECT_TRUE(store.offered().empty());
}

TEST(SensorHistoryRecorder, TheProcessWideInstanceIsSetAndCleared) {
  FakeSensorHistoryRepository store;
  SensorHistoryRecorder recorder(store, 0, [] { return std::string("rig-a"); });
  ASSERT_EQ(SensorHistoryRecorder::instance(), nullptr);
  SensorHistoryRecorder::setInstance(&recorder);
  EXPECT_EQ(SensorHistoryRecorder::instance(), &recorder);
  SensorHistoryRecorder::setInstance(nullptr);
  EXPECT_EQ(SensorHistoryRecorder::instance(), nullptr);
}

}  // namespace
