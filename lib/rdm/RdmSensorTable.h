#pragma once

// The sensor table of an RDM device record as the sensor PIDs use it.

#include <cstdint>

#include "RdmDevice.h"

class RdmDeviceInfoManager;

namespace rdm {

// In a SET: every sensor. Never a sensor of its own.
inline constexpr uint8_t kAllSensors = 0xFF;
// Recorded-value support bits.
inline constexpr uint8_t kSensorRecordedValueSupported = 0x01;
inline constexpr uint8_t kSensorLowestHighestSupported = 0x02;

// The local sensor of the number; null for 255 and for a number the table lacks.
SensorDefinition* localSensor(RdmDeviceInfoManager& table, uint8_t number);
// The remote sensor of the number, created zeroed when absent (one entry per number 0..254).
SensorDefinition* remoteSensor(RdmDevice& device, uint8_t number);
// What SENSOR_VALUE SET does: lowest and highest, and the recorded value, become the present
// value where the sensor supports them.
void resetSensor(SensorDefinition& sensor);

}  // namespace rdm
