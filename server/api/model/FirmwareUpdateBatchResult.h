#pragma once

// What a firmware batch did: the devices an update was started for, and those skipped or
// refused with their reasons. Plain records, written only.

#include <cstdint>
#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_FIRMWARE_BATCH_ACCEPTANCE_MEMBERS(required, optional) \
  required(std::string, DeviceId, deviceId) \
  required(std::string, RequestId, requestId)

#define MX_FIRMWARE_BATCH_REJECTION_MEMBERS(required, optional) \
  required(std::string, DeviceId, deviceId) \
  required(std::string, Reason, reason) \
  required(std::string, Message, message)

#define MX_FIRMWARE_UPDATE_BATCH_RESULT_MEMBERS(required, optional) \
  required(std::string, BatchId, batchId) \
  required(int32_t, TotalRequested, totalRequested) \
  required(std::vector<FirmwareBatchAcceptance>, Accepted, accepted) \
  required(std::vector<FirmwareBatchRejection>, Skipped, skipped) \
  required(std::vector<FirmwareBatchRejection>, Rejected, rejected)
// clang-format on

class FirmwareBatchAcceptance {
  MX_MODEL_PLAIN_WRITTEN_RECORD(FirmwareBatchAcceptance, MX_FIRMWARE_BATCH_ACCEPTANCE_MEMBERS)
};

// One record serves skipped and refused devices.
class FirmwareBatchRejection {
  MX_MODEL_PLAIN_WRITTEN_RECORD(FirmwareBatchRejection, MX_FIRMWARE_BATCH_REJECTION_MEMBERS)
};

class FirmwareUpdateBatchResult {
  MX_MODEL_PLAIN_WRITTEN_RECORD(FirmwareUpdateBatchResult, MX_FIRMWARE_UPDATE_BATCH_RESULT_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(FirmwareBatchAcceptance)
MX_MODEL_WRITER_DECLARATION(FirmwareBatchRejection)
MX_MODEL_WRITER_DECLARATION(FirmwareUpdateBatchResult)

}  // namespace org::openapitools::server::model
