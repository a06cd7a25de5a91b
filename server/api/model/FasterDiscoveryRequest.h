#pragma once

// Options of a faster discovery window: forget the detected devices first, and run the
// passive protocols as active while it lasts.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_FASTER_DISCOVERY_REQUEST_MEMBERS(required, optional) \
  optional(bool, ClearDevices, clearDevices) \
  optional(bool, IncludePassiveProtocols, includePassiveProtocols)
// clang-format on

class FasterDiscoveryRequest {
 public:
  FasterDiscoveryRequest() = default;
  MX_MODEL_READ_RECORD(FasterDiscoveryRequest, MX_FASTER_DISCOVERY_REQUEST_MEMBERS)
};

MX_MODEL_READER_DECLARATION(FasterDiscoveryRequest)

}  // namespace org::openapitools::server::model
