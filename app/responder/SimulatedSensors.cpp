/*
 * Turns elapsed time into simulated sensor readings and publishes them. `updateSimulatedSensors`
 * asks `sensorSimulationValue` for each configured sensor the device reports; that function picks
 * the formula by simulation type, and waves and interpolated points end in `clampSensorValue`. The
 * calculation keeps no state between calls, so the same elapsed time gives the same value; only
 * the live record remembers its extremes. `sensorToJson` joins configuration and live record for
 * display.
 */
#include "SimulatedSensors.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

#include "RdmDeviceInfoManager.h"

namespace {

using Type = ResponderConfig::SensorSimulationType;

int16_t limited(int16_t value, int16_t minimum, int16_t maximum) {
  if (value < minimum) return minimum;
  if (value > maximum) return maximum;
  return value;
}

// Steps or interpolates between points, which must be sorted by time for the binary search. With
// no points the configured present value stands in; a single point holds at all times.
int16_t seriesValue(const ResponderConfig::Sensor& sensor, uint64_t t) {
  const auto& points = sensor.simulation.points;
  if (points.empty()) return sensor.presentValue;
  if (points.size() == 1) return points.front().value;
  const uint64_t period =
      sensor.simulation.periodMs != 0 ? sensor.simulation.periodMs : points.back().timeMs;
  // A period of 0 must not reach the modulo. A period longer than the last point's time holds the
  // last value until it ends.
  const uint64_t tau = sensor.simulation.repeat && period != 0 ? t % period : std::min(t, period);
  const auto found = std::lower_bound(
      points.begin(), points.end(), tau,
      [](const ResponderConfig::SeriesPoint& point, uint64_t time) { return point.timeMs < time; });
  if (found == points.begin()) return found->value;
  if (found == points.end()) return points.back().value;
  if (found->timeMs == tau) return found->value;
  const auto& before = *std::prev(found);
  if (!sensor.simulation.linearInterpolation) return before.value;
  const double span = double(found->timeMs) - double(before.timeMs);
  if (span <= 0) return found->value;
  // Points (0, 10) and (1000, 20) at tau 250 give 10 + 0.25 * 10 = 12.5, which becomes 13 if the
  // range allows.
  const double x = before.value + (double(tau) - double(before.timeMs)) / span *
                                      (double(found->value) - double(before.value));
  return clampSensorValue(x, sensor.rangeMinimum, sensor.rangeMaximum);
}

const char* simulationTypeName(Type type) {
  switch (type) {
    case Type::Constant:
      return "constant";
    case Type::Series:
      return "series";
    case Type::Sine:
      return "sine";
    case Type::Tangent:
      return "tangent";
    case Type::Sawtooth:
      return "saw";
    default:
      return "none";
  }
}

}  // namespace

int16_t clampSensorValue(double x, int16_t minimum, int16_t maximum) {
  // NaN has to be caught first: the comparisons below are all false for it, and converting it to
  // an integer is undefined. The bound checks then make sure the rounded value fits the type.
  if (std::isnan(x) || x == HUGE_VAL) return maximum;
  if (x == -HUGE_VAL) return minimum;
  if (x <= minimum) return minimum;
  if (x >= maximum) return maximum;
  return limited(int16_t(std::round(x)), minimum, maximum);
}

int16_t sensorSimulationValue(const ResponderConfig::Sensor& sensor, int64_t elapsedMs) {
  const ResponderConfig::SensorSimulation& simulation = sensor.simulation;
  const uint64_t t = elapsedMs > 0 ? uint64_t(elapsedMs) : 0;
  const auto clamp = [&](double x) {
    return clampSensorValue(x, sensor.rangeMinimum, sensor.rangeMaximum);
  };
  // At least 1, so the modulo is defined; periods 0 and 1 freeze a wave at its phase.
  const uint64_t d = simulation.periodMs > 1 ? simulation.periodMs : 1;
  // The remainder is taken in integers, so precision does not fade over a long run. At t 1250 with
  // period 1000 and phase 90, `f` is 0.25 and `cycle` 0.5.
  const double f = double(t % d) / double(d);
  const double cycle = f + simulation.phaseDegrees / 360.0;
  const double theta = cycle * 2.0 * std::numbers::pi;
  switch (simulation.type) {
    case Type::Constant:
      return limited(simulation.value, sensor.rangeMinimum, sensor.rangeMaximum);
    case Type::Series:
      return seriesValue(sensor, t);
    case Type::Sine:
      return clamp(std::sin(theta) * simulation.amplitude + simulation.offset);
    case Type::Tangent:
      // Near its poles the tangent grows huge, and the clamp pins it to an end of the range.
      return clamp(std::tan(theta) * simulation.amplitude + simulation.offset);
    case Type::Sawtooth: {
      double e = std::fmod(cycle, 1.0);
      // `fmod` keeps the sign, so a negative phase is lifted here: cycle -0.25 becomes 0.75, which
      // with amplitude 10 and offset 50 gives 55.
      if (e < 0) e += 1.0;
      return clamp(simulation.offset - simulation.amplitude + 2.0 * simulation.amplitude * e);
    }
    default:
      return sensor.presentValue;
  }
}

void updateSimulatedSensors(RdmDeviceInfoManager& devices, const ResponderConfig::RdmDevice& config,
                            int64_t elapsedMs) {
  // Lookup and writes share one hold of the lock, since `record` points into the live table.
  devices.withLock([&] {
    RdmDevice::SensorTable& live = devices.getLocalDevice()->sensors;
    for (const ResponderConfig::Sensor& sensor : config.sensors) {
      SensorDefinition* record = live.findValue(sensor.number);
      if (record == nullptr) continue;
      const int16_t value = sensorSimulationValue(sensor, elapsedMs);
      record->presentValue = value;
      record->lowestValue = std::min(record->lowestValue, value);
      record->highestValue = std::max(record->highestValue, value);
    }
  });
}

// Takes no lock itself, so a caller passing a record from a shared table must keep it from
// changing meanwhile.
nlohmann::json sensorToJson(const ResponderConfig::Sensor& sensor, const SensorDefinition* live) {
  nlohmann::json json;
  json["number"] = unsigned(sensor.number);
  json["description"] = sensor.description;
  json["type"] = unsigned(sensor.type);
  json["unit"] = unsigned(sensor.unit);
  json["prefix"] = unsigned(sensor.prefix);
  json["range_min"] = int(sensor.rangeMinimum);
  json["range_max"] = int(sensor.rangeMaximum);
  json["normal_min"] = int(sensor.normalMinimum);
  json["normal_max"] = int(sensor.normalMaximum);
  json["recorded_supported"] = unsigned(sensor.recordedValueSupport);
  json["simulation_type"] = simulationTypeName(sensor.simulation.type);
  json["override"] = sensor.simulation.type == Type::Constant;
  json["present_value"] = int(live != nullptr ? live->presentValue : sensor.presentValue);
  json["lowest_detected_value"] =
      int(live != nullptr ? live->lowestValue : sensor.lowestDetectedValue);
  json["highest_detected_value"] =
      int(live != nullptr ? live->highestValue : sensor.highestDetectedValue);
  json["recorded_value"] = int(live != nullptr ? live->recordedValue : sensor.recordedValue);
  return json;
}
