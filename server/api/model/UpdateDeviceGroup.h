#pragma once

// A partial change of a device group: only the keys present change it; "deviceIds" is the
// complete new member list.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_UPDATE_DEVICE_GROUP_MEMBERS(required, optional) \
  optional(std::string, Name, name) \
  optional(std::vector<std::string>, DeviceIds, deviceIds) \
  optional(std::string, Color, color)
// clang-format on

class UpdateDeviceGroup {
 public:
  UpdateDeviceGroup() = default;
  MX_MODEL_READ_RECORD(UpdateDeviceGroup, MX_UPDATE_DEVICE_GROUP_MEMBERS)
};

MX_MODEL_READER_DECLARATION(UpdateDeviceGroup)

}  // namespace org::openapitools::server::model
