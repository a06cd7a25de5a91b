#pragma once

// The kind of event an activity entry records.

#include <string_view>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_ACTIVITY_LOG_ENTRY_TYPE_VALUES(value) value(DEVICE_DISCOVERY) value(FIRMWARE_UPDATE) value(CONFIGURATION_CHANGE) value(LABEL_UPDATE)
// clang-format on

MX_MODEL_ENUMERATION(ActivityLogEntryType, MX_ACTIVITY_LOG_ENTRY_TYPE_VALUES)

}  // namespace org::openapitools::server::model
