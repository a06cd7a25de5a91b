#pragma once

// One asynchronous change of a device property: its device and request, state, times, property and
// the fields applied or refused.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_PROPERTY_UPDATE_OPERATION_MEMBERS(required, optional) \
  required(std::string, DeviceId, deviceId) \
  optional(std::string, RequestId, requestId) \
  required(std::string, Status, status) \
  optional(std::string, Message, message) \
  required(std::string, StartedAt, startedAt) \
  optional(std::string, CompletedAt, completedAt) \
  required(std::string, Property, property) \
  optional(std::vector<std::string>, SucceededFields, succeededFields) \
  optional(std::vector<std::string>, FailedFields, failedFields)
// clang-format on

class PropertyUpdateOperation {
 public:
  PropertyUpdateOperation() = default;
  MX_MODEL_RECORD(PropertyUpdateOperation, MX_PROPERTY_UPDATE_OPERATION_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(PropertyUpdateOperation)

}  // namespace org::openapitools::server::model
