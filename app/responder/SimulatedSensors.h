#pragma once

// Simulated sensor values: each configured sensor's value computed from the time since the
// device started (a constant, a series of points, or a sine, tangent or sawtooth wave) and
// written into the live SENSOR_VALUE record of its RDM device.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "ResponderConfig.h"

class RdmDeviceInfoManager;
struct SensorDefinition;

// The sensor's value `elapsedMs` after the start (negative counts as 0).
int16_t sensorSimulationValue(const ResponderConfig::Sensor& sensor, int64_t elapsedMs);

// `x` rounded (halves away from zero) into [minimum, maximum]; NaN and +inf give the maximum,
// -inf the minimum. The one way a computed double becomes a sensor value.
int16_t clampSensorValue(double x, int16_t minimum, int16_t maximum);

// Writes every configured sensor's value into the device's live record of the same number
// (sensors the device does not report are skipped); lowest and highest only widen.
void updateSimulatedSensors(RdmDeviceInfoManager& devices, const ResponderConfig::RdmDevice& config,
                            int64_t elapsedMs);

// The sensor as the web UI shows it; the four values from `live` when given.
nlohmann::json sensorToJson(const ResponderConfig::Sensor& sensor, const SensorDefinition* live);
