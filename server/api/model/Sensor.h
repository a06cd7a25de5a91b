#pragma once

// One RDM sensor: its definition (E1.20 codes and their names) and its present, range, normal and
// recorded values, scaled by the prefix.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_SENSOR_MEMBERS(required, optional) \
  required(int32_t, Id, id) \
  required(std::string, Description, description) \
  required(int32_t, Type, type) \
  required(std::string, TypeLabel, typeLabel) \
  required(int32_t, Unit, unit) \
  required(std::string, UnitLabel, unitLabel) \
  required(int32_t, Prefix, prefix) \
  required(std::string, PrefixLabel, prefixLabel) \
  required(std::string, DisplayUnit, displayUnit) \
  required(double, CurrentValue, currentValue) \
  required(int32_t, RawCurrentValue, rawCurrentValue) \
  optional(double, RangeMin, rangeMin) \
  optional(double, RangeMax, rangeMax) \
  optional(double, NormalMin, normalMin) \
  optional(double, NormalMax, normalMax) \
  optional(double, LowestDetectedValue, lowestDetectedValue) \
  optional(double, HighestDetectedValue, highestDetectedValue) \
  optional(double, RecordedValue, recordedValue) \
  required(bool, SupportsRecordedValue, supportsRecordedValue) \
  required(bool, SupportsDetectedRange, supportsDetectedRange) \
  required(std::string, Status, status)
// clang-format on

class Sensor {
 public:
  Sensor() = default;
  MX_MODEL_RECORD(Sensor, MX_SENSOR_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(Sensor)

}  // namespace org::openapitools::server::model
