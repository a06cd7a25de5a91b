#pragma once

// The settings of a Tolvex node's DMX merger.

#include <cstdint>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_DMX_MERGE_MEMBERS(required, optional) \
  optional(int32_t, MergeMode, mergeMode) \
  optional(int32_t, BackupTime, backupTime) \
  optional(int32_t, RestoreTime, restoreTime) \
  optional(int32_t, FrameRate, frameRate) \
  optional(int32_t, OffsetAddr, offsetAddr) \
  optional(int32_t, RangeFrom, rangeFrom) \
  optional(int32_t, RangeTo, rangeTo)
// clang-format on

class TolvexDmxMerge {
 public:
  TolvexDmxMerge() = default;
  MX_MODEL_RECORD(TolvexDmxMerge, MX_TOLVEX_DMX_MERGE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexDmxMerge)

}  // namespace org::openapitools::server::model
