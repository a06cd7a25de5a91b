#pragma once

// Request part of a remote input change, with the keys and JSON functions of the input record.

#include "ModelSupport.h"
#include "TolvexRemoteInput.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexRemoteInputUpdate, TolvexRemoteInput)

}  // namespace org::openapitools::server::model
