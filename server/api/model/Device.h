#pragma once

// The API device record: every field the REST and WebSocket API shows of a device. Its keys and
// JSON types are those of the live-data device row, plus the optional detail members and the full
// Tolvex block, so a written device reads as a row. Read in record order, like the row.

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceRowMembers.h"
#include "DmxPersonality.h"
#include "ModelSupport.h"
#include "NodeType.h"
#include "SlotInfo.h"
#include "TolvexInfo.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_MEMBERS(required, optional) \
  MX_DEVICE_ROW_IDENTITY_MEMBERS(required, optional) \
  optional(int32_t, DmxFootprint, dmxFootprint) \
  required(std::string, DmxPersonalityLabel, dmxPersonalityLabel) \
  required(double, DmxPersonalityIndex, dmxPersonalityIndex) \
  optional(int32_t, DmxPersonalityCount, dmxPersonalityCount) \
  optional(std::vector<DmxPersonality>, DmxPersonalities, dmxPersonalities) \
  optional(std::vector<SlotInfo>, Slots, slots) \
  optional(int32_t, SubDeviceCount, subDeviceCount) \
  optional(int32_t, SensorCount, sensorCount) \
  required(std::string, SoftwareLabel, softwareLabel) \
  optional(std::string, ProductCategory, productCategory) \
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
  required(NodeType, NodeType, nodeType) \
  optional(JsonMap, RdmDeviceMap, rdmDeviceMap) \
  MX_DEVICE_ROW_STATE_MEMBERS(required, optional) \
  optional(TolvexInfo, TolvexInfo, tolvexInfo)
// clang-format on

class Device {
 public:
  // primaryInterfaceId is -1, not 0, while no interface is known.
  Device();
  MX_MODEL_RECORD(Device, MX_DEVICE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(Device)

}  // namespace org::openapitools::server::model
