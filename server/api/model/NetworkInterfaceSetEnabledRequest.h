#pragma once

// Whether the server is to use the host network interface the path names.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_NETWORK_INTERFACE_SET_ENABLED_REQUEST_MEMBERS(required, optional) \
  required(bool, Enabled, enabled)
// clang-format on

class NetworkInterfaceSetEnabledRequest {
 public:
  NetworkInterfaceSetEnabledRequest() = default;
  MX_MODEL_READ_RECORD(NetworkInterfaceSetEnabledRequest,
                       MX_NETWORK_INTERFACE_SET_ENABLED_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(NetworkInterfaceSetEnabledRequest)

}  // namespace org::openapitools::server::model
