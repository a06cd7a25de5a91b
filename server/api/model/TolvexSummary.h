#pragma once

// The compact block about one Tolvex node carried by device rows: versions, upgrade availability,
// on-time, HTTP port, API base path and status.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_SUMMARY_MEMBERS(required, optional) \
  optional(std::string, FirmwareVersion, firmwareVersion) \
  optional(std::string, WebVersion, webVersion) \
  optional(std::string, LatestFirmwareVersion, latestFirmwareVersion) \
  optional(std::string, LatestWebVersion, latestWebVersion) \
  optional(bool, HasUpgradeAvailable, hasUpgradeAvailable) \
  optional(std::string, OnTime, onTime) \
  optional(int32_t, HttpPort, httpPort) \
  optional(std::string, ApiBasePath, apiBasePath) \
  optional(std::string, Status, status)
// clang-format on

class TolvexSummary {
 public:
  TolvexSummary() = default;
  MX_MODEL_RECORD(TolvexSummary, MX_TOLVEX_SUMMARY_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexSummary)

}  // namespace org::openapitools::server::model
