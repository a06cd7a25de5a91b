#pragma once

// Request part of the remote input priority, with the keys and JSON functions of its record.

#include "ModelSupport.h"
#include "TolvexRemoteInputSettings.h"

namespace org::openapitools::server::model {

MX_MODEL_TWIN(TolvexRemoteInputSettingsUpdate, TolvexRemoteInputSettings)

}  // namespace org::openapitools::server::model
