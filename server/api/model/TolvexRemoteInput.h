#pragma once

// One remote input of a Tolvex node: the action it triggers and the source that triggers it.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_REMOTE_INPUT_MEMBERS(required, optional) \
  optional(int32_t, Index, index) \
  optional(int32_t, ActionEvent, actionEvent) \
  optional(int32_t, ActionCueNum, actionCueNum) \
  optional(int32_t, ActionCueMode, actionCueMode) \
  optional(int32_t, ActionPresetNum, actionPresetNum) \
  optional(int32_t, ActionUserPresetNum, actionUserPresetNum) \
  optional(int32_t, ActionSendValue, actionSendValue) \
  optional(int32_t, ActionSendLevel, actionSendLevel) \
  optional(int32_t, TriggerSource, triggerSource) \
  optional(int32_t, SourcePortNum, sourcePortNum) \
  optional(int32_t, SourcePort, sourcePort) \
  optional(int32_t, SourceAddress, sourceAddress) \
  optional(int32_t, SourceArtNetUniverse, sourceArtNetUniverse) \
  optional(int32_t, SourceSacnUniverse, sourceSacnUniverse) \
  optional(int32_t, SourceUniverse, sourceUniverse)
// clang-format on

class TolvexRemoteInput {
 public:
  TolvexRemoteInput() = default;
  MX_MODEL_RECORD(TolvexRemoteInput, MX_TOLVEX_REMOTE_INPUT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexRemoteInput)

}  // namespace org::openapitools::server::model
