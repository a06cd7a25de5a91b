#pragma once

// The kind of node a device record stands for.

#include <string_view>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_NODE_TYPE_VALUES(value) value(Controller) value(ExternalController) value(Node) value(Fixture) value(Switch) value(Unknown)
// clang-format on

MX_MODEL_ENUMERATION(NodeType, MX_NODE_TYPE_VALUES)

}  // namespace org::openapitools::server::model
