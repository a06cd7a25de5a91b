#pragma once

// The web client's layout preferences; the server stores and returns them and reads none of them.

#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_CLIENT_SETTINGS_MEMBERS(required, optional) \
  optional(std::string, LayoutDirection, layoutDirection) \
  optional(double, HorizontalSpacing, horizontalSpacing) \
  optional(double, VerticalSpacing, verticalSpacing) \
  optional(std::string, EdgeStyle, edgeStyle) \
  optional(bool, HideController, hideController) \
  optional(bool, ShowExternalControllerNotification, showExternalControllerNotification) \
  optional(bool, SkipMainMenu, skipMainMenu)
// clang-format on

class ClientSettings {
 public:
  ClientSettings() = default;
  MX_MODEL_RECORD(ClientSettings, MX_CLIENT_SETTINGS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(ClientSettings)

}  // namespace org::openapitools::server::model
