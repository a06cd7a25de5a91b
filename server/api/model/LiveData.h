#pragma once

// The live-data document: the device rows, the rows of disconnected devices, the host's network
// interfaces, the metadata block, the client's settings and the device groups.

#include <vector>

#include "ClientSettings.h"
#include "DeviceGroup.h"
#include "DeviceSummary.h"
#include "HostNetworkInterface.h"
#include "LiveMetadata.h"
#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_LIVE_DATA_MEMBERS(required, optional) \
  required(std::vector<DeviceSummary>, Devices, devices) \
  required(std::vector<DeviceSummary>, Disconnected, disconnected) \
  required(std::vector<HostNetworkInterface>, NetworkInterfaces, networkInterfaces) \
  required(LiveMetadata, Metadata, metadata) \
  optional(ClientSettings, Settings, settings) \
  optional(std::vector<DeviceGroup>, Groups, groups)
// clang-format on

class LiveData {
 public:
  LiveData() = default;
  MX_MODEL_RECORD(LiveData, MX_LIVE_DATA_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(LiveData)

// Host interfaces and protocol errors as the builder lists them: one object per element, in list
// order; an empty list is [].
void to_json(nlohmann::json& j, const std::vector<HostNetworkInterface>& interfaces);
void to_json(nlohmann::json& j, const std::vector<ProtocolError>& errors);

}  // namespace org::openapitools::server::model
