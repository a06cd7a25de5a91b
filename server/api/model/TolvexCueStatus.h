#pragma once

// The cue a Tolvex node is running.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_CUE_STATUS_MEMBERS(required, optional) \
  optional(std::string, RunningCueName, runningCueName)
// clang-format on

class TolvexCueStatus {
 public:
  TolvexCueStatus() = default;
  MX_MODEL_RECORD(TolvexCueStatus, MX_TOLVEX_CUE_STATUS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexCueStatus)

}  // namespace org::openapitools::server::model
