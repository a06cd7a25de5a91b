#pragma once

// Request part of a DMX input change, with the keys and JSON functions of the input record.

#include "ModelSupport.h"
#include "TolvexDmxInput.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexDmxInputUpdate, TolvexDmxInput)

}  // namespace org::openapitools::server::model
