#pragma once

// The priority of a Tolvex node's remote inputs.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_REMOTE_INPUT_SETTINGS_MEMBERS(required, optional) \
  optional(int32_t, InputPriority, inputPriority)
// clang-format on

class TolvexRemoteInputSettings {
 public:
  TolvexRemoteInputSettings() = default;
  MX_MODEL_RECORD(TolvexRemoteInputSettings, MX_TOLVEX_REMOTE_INPUT_SETTINGS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexRemoteInputSettings)

}  // namespace org::openapitools::server::model
