#pragma once

// The discovery state: the start-up window's length, whether a window is open, and a free-form
// Sig-Net discovery summary.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DISCOVERY_SETTINGS_MEMBERS(required, optional) \
  required(int32_t, StartupDurationSeconds, startupDurationSeconds) \
  optional(bool, IsDiscovering, isDiscovering) \
  optional(JsonMap, Signet, signet)
// clang-format on

class DiscoverySettings {
 public:
  DiscoverySettings() = default;
  MX_MODEL_RECORD(DiscoverySettings, MX_DISCOVERY_SETTINGS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(DiscoverySettings)

}  // namespace org::openapitools::server::model
