#pragma once

// The details of one property change in an activity entry.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_ACTIVITY_LOG_ENTRY_METADATA_MEMBERS(required, optional) \
  optional(std::string, PropertyName, propertyName) \
  optional(std::string, PreviousValue, previousValue) \
  optional(std::string, NewValue, newValue) \
  optional(std::string, Status, status) \
  optional(std::string, Message, message)
// clang-format on

class ActivityLogEntryMetadata {
 public:
  ActivityLogEntryMetadata() = default;
  MX_MODEL_RECORD(ActivityLogEntryMetadata, MX_ACTIVITY_LOG_ENTRY_METADATA_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ActivityLogEntryMetadata)

}  // namespace org::openapitools::server::model
