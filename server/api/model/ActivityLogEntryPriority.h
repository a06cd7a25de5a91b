#pragma once

// The severity of an activity entry.

#include <string_view>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_ACTIVITY_LOG_ENTRY_PRIORITY_VALUES(value) value(CRITICAL) value(ERROR) value(WARNING) value(INFO)
// clang-format on

MX_MODEL_ENUMERATION(ActivityLogEntryPriority, MX_ACTIVITY_LOG_ENTRY_PRIORITY_VALUES)

}  // namespace org::openapitools::server::model
