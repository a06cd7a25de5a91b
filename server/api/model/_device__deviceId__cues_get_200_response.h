#pragma once

// The reply of the cue list of a Tolvex node: its stored cues, always written.

#include <vector>

#include "ModelSupport.h"
#include "TolvexCue.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_CUES_GET_200_RESPONSE_MEMBERS(required, optional) \
  required(std::vector<TolvexCue>, Cues, cues)
// clang-format on

class _device__deviceId__cues_get_200_response {
 public:
  _device__deviceId__cues_get_200_response() = default;
  MX_MODEL_WRITTEN_RECORD(_device__deviceId__cues_get_200_response,
                          MX_DEVICE_CUES_GET_200_RESPONSE_MEMBERS)
};

MX_MODEL_WRITER_DECLARATION(_device__deviceId__cues_get_200_response)

}  // namespace org::openapitools::server::model
