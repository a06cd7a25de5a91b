#pragma once

// Other lighting controllers seen on the network, Art-Net and LLRP.

#include "ExternalControllerProtocolStatus.h"
#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_EXTERNAL_CONTROLLERS_STATUS_MEMBERS(required, optional) \
  required(bool, HasAny, hasAny) \
  required(ExternalControllerProtocolStatus, ArtNet, artNet) \
  required(ExternalControllerProtocolStatus, Llrp, llrp)
// clang-format on

class ExternalControllersStatus {
 public:
  ExternalControllersStatus() = default;
  MX_MODEL_RECORD(ExternalControllersStatus, MX_EXTERNAL_CONTROLLERS_STATUS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ExternalControllersStatus)

}  // namespace org::openapitools::server::model
