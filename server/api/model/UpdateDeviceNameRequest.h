#pragma once

// Request body of a device name change: the new name and, optionally, the protocol to use.

#include <string>

#include "DeviceNameProtocol.h"
#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_UPDATE_DEVICE_NAME_REQUEST_MEMBERS(required, optional) \
  required(std::string, DeviceName, deviceName) \
  optional(DeviceNameProtocol, Protocol, protocol)
// clang-format on

class UpdateDeviceNameRequest {
 public:
  UpdateDeviceNameRequest() = default;
  MX_MODEL_READ_RECORD(UpdateDeviceNameRequest, MX_UPDATE_DEVICE_NAME_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(UpdateDeviceNameRequest)

}  // namespace org::openapitools::server::model
