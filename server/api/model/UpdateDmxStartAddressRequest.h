#pragma once

// Request body of a DMX start address change.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_UPDATE_DMX_START_ADDRESS_REQUEST_MEMBERS(required, optional) \
  required(int32_t, DmxStartAddress, dmxStartAddress)
// clang-format on

class UpdateDmxStartAddressRequest {
 public:
  UpdateDmxStartAddressRequest() = default;
  MX_MODEL_READ_RECORD(UpdateDmxStartAddressRequest, MX_UPDATE_DMX_START_ADDRESS_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(UpdateDmxStartAddressRequest)

}  // namespace org::openapitools::server::model
