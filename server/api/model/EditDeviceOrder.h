#pragma once

// The wanted order of the RDM devices, one chain per Art-Net port.

#include <string>
#include <vector>

#include "ModelSupport.h"
#include "RdmDeviceChain.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_EDIT_DEVICE_ORDER_MEMBERS(required, optional) \
  required(std::vector<RdmDeviceChain>, Data, data)
// clang-format on

class EditDeviceOrder {
 public:
  EditDeviceOrder() = default;
  MX_MODEL_READ_RECORD(EditDeviceOrder, MX_EDIT_DEVICE_ORDER_MEMBERS)
};

MX_MODEL_READER_DECLARATION(EditDeviceOrder)

}  // namespace org::openapitools::server::model
