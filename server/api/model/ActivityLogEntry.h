#pragma once

// One event in the history of a device. Only sent: the store keeps the entry in columns and
// rebuilds it through the setters, so there is no reader.

#include <string>

#include "ActivityLogEntryMetadata.h"
#include "ActivityLogEntryPriority.h"
#include "ActivityLogEntryType.h"
#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_ACTIVITY_LOG_ENTRY_MEMBERS(required, optional) \
  required(std::string, Id, id) \
  required(ActivityLogEntryType, Type, type) \
  required(std::string, DeviceId, deviceId) \
  required(std::string, Timestamp, timestamp) \
  required(std::string, Summary, summary) \
  optional(std::string, Details, details) \
  optional(ActivityLogEntryMetadata, Metadata, metadata) \
  optional(ActivityLogEntryPriority, Priority, priority) \
  optional(std::string, Source, source) \
  optional(std::string, RequestId, requestId)
// clang-format on

class ActivityLogEntry {
 public:
  ActivityLogEntry() = default;
  MX_MODEL_WRITTEN_RECORD(ActivityLogEntry, MX_ACTIVITY_LOG_ENTRY_MEMBERS)
};

void to_json(nlohmann::json& j, const ActivityLogEntry& record);

}  // namespace org::openapitools::server::model
