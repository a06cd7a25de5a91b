#pragma once

// How sensor values are polled: "on_demand" or "interval", the period, and whether the passive
// transports may be used.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_SENSOR_POLLING_SETTINGS_MEMBERS(required, optional) \
  required(std::string, Mode, mode) \
  optional(int32_t, IntervalSeconds, intervalSeconds) \
  required(bool, AllowPassiveTransport, allowPassiveTransport)
// clang-format on

class SensorPollingSettings {
 public:
  SensorPollingSettings() = default;
  MX_MODEL_RECORD(SensorPollingSettings, MX_SENSOR_POLLING_SETTINGS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(SensorPollingSettings)

}  // namespace org::openapitools::server::model
