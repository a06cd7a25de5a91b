#pragma once

// Over which protocol a device's name is changed: RDM, Art-Net or all the device speaks.

#include <string_view>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_NAME_PROTOCOL_VALUES(value) value(RDM, "rdm") value(ARTNET, "artnet") value(ALL, "all")
// clang-format on

MX_MODEL_ENUMERATION_TEXTS(DeviceNameProtocol, MX_DEVICE_NAME_PROTOCOL_VALUES)

}  // namespace org::openapitools::server::model
