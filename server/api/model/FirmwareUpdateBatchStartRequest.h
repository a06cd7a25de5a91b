#pragma once

// A firmware update of several Tolvex devices at once.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_FIRMWARE_UPDATE_BATCH_START_REQUEST_MEMBERS(required, optional) \
  required(std::vector<std::string>, DeviceIds, deviceIds) \
  optional(bool, OnlyIfOutdated, onlyIfOutdated)
// clang-format on

class FirmwareUpdateBatchStartRequest {
 public:
  FirmwareUpdateBatchStartRequest() = default;
  MX_MODEL_READ_RECORD(FirmwareUpdateBatchStartRequest,
                       MX_FIRMWARE_UPDATE_BATCH_START_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(FirmwareUpdateBatchStartRequest)

}  // namespace org::openapitools::server::model
