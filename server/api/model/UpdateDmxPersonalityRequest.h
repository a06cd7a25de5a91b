#pragma once

// Request body of a DMX personality change.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_UPDATE_DMX_PERSONALITY_REQUEST_MEMBERS(required, optional) \
  required(int32_t, DmxPersonality, dmxPersonality)
// clang-format on

class UpdateDmxPersonalityRequest {
 public:
  UpdateDmxPersonalityRequest() = default;
  MX_MODEL_READ_RECORD(UpdateDmxPersonalityRequest, MX_UPDATE_DMX_PERSONALITY_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(UpdateDmxPersonalityRequest)

}  // namespace org::openapitools::server::model
