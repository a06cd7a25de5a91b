#pragma once

// Request part of an emergency cue change, with the keys and JSON functions of its record.

#include "ModelSupport.h"
#include "TolvexEmergencyCue.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexEmergencyCueUpdate, TolvexEmergencyCue)

}  // namespace org::openapitools::server::model
