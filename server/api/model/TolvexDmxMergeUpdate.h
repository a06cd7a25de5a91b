#pragma once

// Request part of a DMX merger change, with the keys and JSON functions of the merger record.

#include "ModelSupport.h"
#include "TolvexDmxMerge.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexDmxMergeUpdate, TolvexDmxMerge)

}  // namespace org::openapitools::server::model
