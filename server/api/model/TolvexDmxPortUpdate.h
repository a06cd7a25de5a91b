#pragma once

// Request part of a DMX port change: the keys of the port record without its two status members.

#include "ModelSupport.h"
#include "TolvexDmxPort.h"

namespace org::openapitools::server::model {

class TolvexDmxPortUpdate {
 public:
  TolvexDmxPortUpdate() = default;
  MX_MODEL_RECORD(TolvexDmxPortUpdate, MX_TOLVEX_DMX_PORT_SETTING_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexDmxPortUpdate)

}  // namespace org::openapitools::server::model
