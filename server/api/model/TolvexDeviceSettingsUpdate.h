#pragma once

// Request part of a Tolvex settings change: the keys of the settings record, each optional, so
// that a change names only what it changes.

#include "ModelSupport.h"
#include "TolvexDeviceSettings.h"

namespace org::openapitools::server::model {

#define MX_TOLVEX_DEVICE_SETTINGS_UPDATE_MEMBERS(required, optional) \
  MX_TOLVEX_DEVICE_SETTINGS_MEMBERS(optional, optional)

class TolvexDeviceSettingsUpdate {
 public:
  TolvexDeviceSettingsUpdate() = default;
  MX_MODEL_RECORD(TolvexDeviceSettingsUpdate, MX_TOLVEX_DEVICE_SETTINGS_UPDATE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexDeviceSettingsUpdate)

}  // namespace org::openapitools::server::model
