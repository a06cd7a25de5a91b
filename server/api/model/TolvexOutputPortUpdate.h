#pragma once

// Request part of an output port change, with the keys and JSON functions of the port record.

#include "ModelSupport.h"
#include "TolvexOutputPort.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexOutputPortUpdate, TolvexOutputPort)

}  // namespace org::openapitools::server::model
