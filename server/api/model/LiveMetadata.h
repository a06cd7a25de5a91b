#pragma once

// The "metadata" object of the live-data document: the graph check, the protocols' colours and
// modes, the external controllers seen, the discovery and sensor-polling state, the current
// protocol errors and the port conflicts. The live-data builder writes a record, edits the JSON
// and reads the finished document back, so this reader takes whatever the builder puts in and
// drops every key it does not declare.

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "DiscoverySettings.h"
#include "ExternalControllersStatus.h"
#include "ModelSupport.h"
#include "PortConflict.h"
#include "ProtocolColor.h"
#include "ProtocolError.h"
#include "ProtocolModeState.h"
#include "SensorPollingSettings.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_LIVE_METADATA_MEMBERS(required, optional) \
  required(bool, IsValidGraph, isValidGraph) \
  required(std::vector<ProtocolColor>, Protocols, protocols) \
  optional(ExternalControllersStatus, ExternalControllers, externalControllers) \
  required(std::vector<ProtocolModeState>, ProtocolModes, protocolModes) \
  required(DiscoverySettings, Discovery, discovery) \
  optional(SensorPollingSettings, SensorPolling, sensorPolling) \
  optional(JsonMap, TolvexEnumDictionaries, tolvexEnumDictionaries) \
  optional(std::vector<ProtocolError>, ProtocolErrors, protocolErrors) \
  optional(std::vector<PortConflict>, PortConflicts, portConflicts)
// clang-format on

class LiveMetadata {
 public:
  LiveMetadata() = default;
  MX_MODEL_RECORD(LiveMetadata, MX_LIVE_METADATA_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(LiveMetadata)

// The record as its writer gives it, for the builder to edit.
nlohmann::json makeLiveMetadataJson(const LiveMetadata& metadata);

}  // namespace org::openapitools::server::model
