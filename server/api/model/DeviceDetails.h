#pragma once

// The detail view of one device: slots, sensors, product and lamp data, the RDM device map, the
// activity log and the Tolvex block. Only sent.

#include <cstdint>
#include <string>
#include <vector>

#include "ActivityLogEntry.h"
#include "ModelSupport.h"
#include "Sensor.h"
#include "SlotInfo.h"
#include "TolvexInfo.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_DETAILS_MEMBERS(required, optional) \
  required(std::string, Id, id) \
  optional(std::vector<SlotInfo>, Slots, slots) \
  optional(int32_t, SubDeviceCount, subDeviceCount) \
  optional(int32_t, SensorCount, sensorCount) \
  optional(std::vector<Sensor>, Sensors, sensors) \
  optional(std::vector<std::string>, ProductDetails, productDetails) \
  optional(std::vector<std::string>, AvailableLanguages, availableLanguages) \
  optional(std::string, BootSoftwareVersion, bootSoftwareVersion) \
  optional(bool, FactoryDefaults, factoryDefaults) \
  optional(int64_t, DeviceHours, deviceHours) \
  optional(int64_t, LampHours, lampHours) \
  optional(int64_t, LampStrikes, lampStrikes) \
  optional(int32_t, LampState, lampState) \
  optional(int32_t, LampOnMode, lampOnMode) \
  optional(int64_t, DevicePowerCycles, devicePowerCycles) \
  optional(JsonMap, RdmDeviceMap, rdmDeviceMap) \
  optional(std::vector<ActivityLogEntry>, ActivityLogs, activityLogs) \
  optional(TolvexInfo, TolvexInfo, tolvexInfo)
// clang-format on

class DeviceDetails {
 public:
  DeviceDetails() = default;
  MX_MODEL_WRITTEN_RECORD(DeviceDetails, MX_DEVICE_DETAILS_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(DeviceDetails)

}  // namespace org::openapitools::server::model
