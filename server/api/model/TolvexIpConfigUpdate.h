#pragma once

// Request part of a Tolvex IP change, with the keys and JSON functions of the IP record.

#include "ModelSupport.h"
#include "TolvexIpConfig.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexIpConfigUpdate, TolvexIpConfig)

}  // namespace org::openapitools::server::model
