#pragma once

// A new device group: its name and, optionally, its display colour.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_CREATE_DEVICE_GROUP_MEMBERS(required, optional) \
  required(std::string, Name, name) \
  optional(std::string, Color, color)
// clang-format on

class CreateDeviceGroup {
 public:
  CreateDeviceGroup() = default;
  MX_MODEL_READ_RECORD(CreateDeviceGroup, MX_CREATE_DEVICE_GROUP_MEMBERS)
};

MX_MODEL_READER_DECLARATION(CreateDeviceGroup)

}  // namespace org::openapitools::server::model
