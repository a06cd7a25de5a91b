#pragma once

// One device row of the live-data document. Its keys are a subset of the device record's, with
// the same JSON kinds, so a written device reads as a row; the keys a row does not name (the
// detail members among them) are dropped by the reader. Read in record order.

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceRowMembers.h"
#include "DmxPersonality.h"
#include "ModelSupport.h"
#include "NodeType.h"
#include "TolvexSummary.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_DEVICE_SUMMARY_MEMBERS(required, optional) \
  MX_DEVICE_ROW_IDENTITY_MEMBERS(required, optional) \
  required(std::string, SoftwareLabel, softwareLabel) \
  optional(std::string, ProductCategory, productCategory) \
  optional(std::vector<std::string>, ProductDetails, productDetails) \
  optional(int32_t, DmxFootprint, dmxFootprint) \
  required(std::string, DmxPersonalityLabel, dmxPersonalityLabel) \
  required(double, DmxPersonalityIndex, dmxPersonalityIndex) \
  optional(int32_t, DmxPersonalityCount, dmxPersonalityCount) \
  optional(std::vector<DmxPersonality>, DmxPersonalities, dmxPersonalities) \
  required(NodeType, NodeType, nodeType) \
  MX_DEVICE_ROW_STATE_MEMBERS(required, optional) \
  optional(TolvexSummary, TolvexInfo, tolvexInfo)
// clang-format on

class DeviceSummary {
 public:
  // primaryInterfaceId is -1, not 0, while no interface is known.
  DeviceSummary();
  MX_MODEL_RECORD(DeviceSummary, MX_DEVICE_SUMMARY_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(DeviceSummary)

}  // namespace org::openapitools::server::model
