#pragma once

// The wanted order of the RDM devices on the line behind one port of an Art-Net node. The
// port index is kept as the double it arrives as; the reorder takes its integer part.

#include <string>
#include <vector>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_RDM_DEVICE_CHAIN_MEMBERS(required, optional) \
  required(std::string, ArtnetDeviceId, artnetDeviceId) \
  required(double, PortIndex, portIndex) \
  required(std::vector<std::string>, RdmDeviceIds, rdmDeviceIds)
// clang-format on

class RdmDeviceChain {
 public:
  RdmDeviceChain() = default;
  MX_MODEL_READ_RECORD(RdmDeviceChain, MX_RDM_DEVICE_CHAIN_MEMBERS)
};

MX_MODEL_READER_DECLARATION(RdmDeviceChain)

}  // namespace org::openapitools::server::model
