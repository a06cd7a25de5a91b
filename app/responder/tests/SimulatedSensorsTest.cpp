// Simulated sensors: the wave and series values at given times, the clamp of computed
// values, and the live records a device's tick writes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ApplyRdmDeviceConfig.h"
#include "RdmDeviceInfoManager.h"
#include "ResponderTestDevice.h"
#include "SimulatedSensors.h"

namespace {

using Type = ResponderConfig::SensorSimulationType;
using nlohmann::json;

ResponderConfig::Sensor wave(Type type, double amplitude, double offset, uint32_t periodMs,
                             double phase) {
  ResponderConfig::Sensor sensor;
  sensor.simulation.type = type;
  sensor.simulation.amplitude = amplitude;
  sensor.simulation.offset = offset;
  sensor.simulation.periodMs = periodMs;
  sensor.simulation.phaseDegrees = phase;
  return sensor;
}

ResponderConfig::Sensor series(bool repeat, bool linear) {
  ResponderConfig::Sensor sensor;
  sensor.simulation.type = Type::Series;
  sensor.simulation.periodMs = 0;  // the last point's time
  sensor.simulation.points = {{0, 10}, {1000, 20}};
  sensor.simulation.repeat = repeat;
  sensor.simulation.linearInterpolation = linear;
  return sensor;
}

ResponderConfig::Sensor constant(int16_t value) {
  ResponderConfig::Sensor sensor;
  sensor.simulation.type = Type::Constant;
  sensor.simulation.value = value;
  return sensor;  // range -100..200
}

TEST(SimulatedSensors, ValuesOverTime) {
  struct Row {
    const char* name;
    ResponderConfig::Sensor sensor;
    std::vector<std::pair<int64_t, int16_t>> samples;  // elapsed ms, value
  };
  ResponderConfig::Sensor plain;
  plain.presentValue = 321;  // unclamped
  ResponderConfig::Sensor unknownType = plain;
  unknownType.simulation.type = Type(9);
  const std::vector<Row> rows = {
      {"sine",
       wave(Type::Sine, 10, 20, 4000, 0),
       {{0, 20}, {1000, 30}, {2000, 20}, {3000, 10}, {4000, 20}, {-500, 20}}},
      {"sawtooth", wave(Type::Sawtooth, 50, 50, 1000, 90), {{0, 25}, {500, 75}, {1000, 25}}},
      {"tangent ends",
       wave(Type::Tangent, 1000, 0, 4000, 0),
       {{1000, 200}, {3000, 200}, {999, 200}, {1001, -100}, {0, 0}}},
      {"period 0 is a constant wave", wave(Type::Sine, 10, 20, 0, 90), {{0, 30}, {1234, 30}}},
      {"series linear, repeat",
       series(true, true),
       {{500, 15}, {1000, 10}, {2000, 10}, {1500, 15}}},
      {"series step, repeat", series(true, false), {{500, 10}, {999, 10}, {1000, 10}}},
      {"series linear, once", series(false, true), {{500, 15}, {1000, 20}, {5000, 20}}},
      {"series step, once", series(false, false), {{999, 10}, {1000, 20}, {7000, 20}}},
      {"constant clamped", constant(500), {{0, 200}, {9999, 200}}},
      {"constant below the range", constant(-500), {{0, -100}}},
      {"no simulation", plain, {{0, 321}, {5000, 321}}},
      {"unknown type", unknownType, {{0, 321}}},
  };
  for (const Row& row : rows) {
    for (const auto& [elapsed, expected] : row.samples) {
      EXPECT_EQ(sensorSimulationValue(row.sensor, elapsed), expected)
          << row.name << " at " << elapsed << " ms";
    }
  }
}

TEST(SimulatedSensors, ClampTakesEveryDouble) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, int16_t>> rows = {
      {std::nan(""), 200}, {inf, 200}, {-inf, -100}, {1e300, 200}, {-1e300, -100}, {2.5, 3},
      {-2.5, -3},          {2.4, 2},   {-100, -100}, {199.6, 200},
  };
  for (const auto& [x, expected] : rows) {
    EXPECT_EQ(clampSensorValue(x, -100, 200), expected) << x;
  }
  // A tangent at its pole times a zero amplitude is NaN: still a value, never a fault.
  EXPECT_EQ(sensorSimulationValue(wave(Type::Tangent, 0, 0, 4, 90), 0), 0);
}

TEST(SimulatedSensors, LiveRecordsFollowAndOnlyWiden) {
  ResponderConfig::RdmDevice config;
  ResponderConfig::Sensor sine = wave(Type::Sine, 10, 20, 4000, 0);
  sine.number = 0;
  sine.lowestDetectedValue = 20;
  sine.highestDetectedValue = 20;
  sine.recordedValue = 7;
  config.sensors = {sine};
  RdmDeviceInfoManager devices;
  applyRdmDeviceConfig(devices, config);
  ResponderConfig::Sensor missing = constant(5);
  missing.number = 9;  // the device does not report it
  config.sensors.push_back(missing);

  for (int64_t t = 0; t <= 4000; t += 250) updateSimulatedSensors(devices, config, t);
  updateSimulatedSensors(devices, config, 1000);
  const SensorDefinition live =
      devices.withLock([&] { return *devices.getLocalDevice()->sensors.findValue(0); });
  EXPECT_EQ(live.presentValue, 30);
  EXPECT_LE(live.lowestValue, 10);
  EXPECT_GE(live.highestValue, 30);
  EXPECT_EQ(live.recordedValue, 7);
  EXPECT_EQ(devices.withLock([&] { return devices.getLocalDevice()->sensors.findValue(9); }),
            nullptr);

  const json shown = sensorToJson(sine, &live);
  EXPECT_EQ(shown["simulation_type"], "sine");
  EXPECT_EQ(shown["override"], false);
  EXPECT_EQ(shown["present_value"], 30);
  EXPECT_EQ(sensorToJson(missing, nullptr)["override"], true);
  EXPECT_EQ(sensorToJson(missing, nullptr)["present_value"], 0);
}

TEST(SimulatedSensors, TheDeviceTickMovesASineSensor) {
  responder_test::TestDevice device;
  ASSERT_TRUE(device.start(json::parse(R"({"device": {"rdm": {"sensors": [
    {"number": 0, "description": "Fan", "range_min": -100, "range_max": 200,
     "simulation": {"type": "sine", "amplitude": 10, "offset": 20, "period_ms": 4000}}
  ]}}})")))
      << device.errors.str();
  auto present = [&] {
    return device.app->rdmDevices().withLock([&] {
      return device.app->rdmDevices().getLocalDevice()->sensors.findValue(0)->presentValue;
    });
  };
  device.advance(0);
  EXPECT_EQ(present(), 20);
  device.advance(1'000'000);
  EXPECT_EQ(present(), 30);
  device.advance(2'000'000);
  EXPECT_EQ(present(), 10);
}

}  // namespace
