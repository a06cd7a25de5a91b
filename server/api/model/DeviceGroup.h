#pragma once

// A user-defined group of devices: the stored member list with the members found on the network
// now and their counts.

#include <cstdint>
#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_GROUP_MEMBERS(required, optional) \
  required(std::string, Id, id) \
  required(std::string, Name, name) \
  required(std::vector<std::string>, DeviceIds, deviceIds) \
  required(std::vector<std::string>, StableDeviceIds, stableDeviceIds) \
  required(int32_t, PresentCount, presentCount) \
  required(int32_t, MissingCount, missingCount) \
  optional(std::string, Color, color)
// clang-format on

class DeviceGroup {
 public:
  DeviceGroup() = default;
  MX_MODEL_RECORD(DeviceGroup, MX_DEVICE_GROUP_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(DeviceGroup)

}  // namespace org::openapitools::server::model
