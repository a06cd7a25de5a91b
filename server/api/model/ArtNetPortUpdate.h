#pragma once

// Request body of an Art-Net port change: which port, and its new universe, protocol or name.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_ART_NET_PORT_UPDATE_MEMBERS(required, optional) \
  required(int32_t, Index, index) \
  optional(int32_t, Universe, universe) \
  optional(std::string, Protocol, protocol) \
  optional(std::string, PortName, portName)
// clang-format on

class ArtNetPortUpdate {
 public:
  ArtNetPortUpdate() = default;
  MX_MODEL_READ_RECORD(ArtNetPortUpdate, MX_ART_NET_PORT_UPDATE_MEMBERS)
};

MX_MODEL_READER_DECLARATION(ArtNetPortUpdate)

}  // namespace org::openapitools::server::model
