#pragma once

// The server's run state carried by the live-data reply; written as a bare string, never read.
// RESETTING comes before RUNNING.

#include <string_view>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_SERVER_STATUS_VALUES(value) value(IDLE, "IDLE") value(STARTING, "STARTING") value(RESETTING, "RESETTING") value(RUNNING, "RUNNING")
// clang-format on

MX_MODEL_WRITTEN_ENUMERATION_TEXTS(ServerStatus, MX_SERVER_STATUS_VALUES)

}  // namespace org::openapitools::server::model
