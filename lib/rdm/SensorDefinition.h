#pragma once

#include <array>
#include <cstdint>

// One sensor of an RDM device: its SENSOR_DEFINITION half and its SENSOR_VALUE half.
struct SensorDefinition {
  uint8_t type = 0;
  uint8_t unit = 0;
  uint8_t prefix = 0;
  int16_t rangeMinimum = 0;
  int16_t rangeMaximum = 0;
  int16_t normalMinimum = 0;
  int16_t normalMaximum = 0;
  uint8_t recordedValueSupport = 0;  // low two bits only
  std::array<char, 33> description{};
  int16_t presentValue = 0;
  int16_t lowestValue = 0;
  int16_t highestValue = 0;
  int16_t recordedValue = 0;

  friend bool operator==(const SensorDefinition&, const SensorDefinition&) = default;
};
