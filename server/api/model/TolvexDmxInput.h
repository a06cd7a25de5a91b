#pragma once

// One DMX input of a Tolvex node (its frame-rate key is "frameRate", the port's "framerate").

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_DMX_INPUT_MEMBERS(required, optional) \
  optional(std::string, Label, label) \
  optional(int32_t, SignalLossAct, signalLossAct) \
  optional(int32_t, Source, source) \
  optional(int32_t, SendValue, sendValue) \
  optional(int32_t, Universe, universe) \
  optional(int32_t, Protocol, protocol) \
  optional(int32_t, FrameRate, frameRate) \
  optional(int32_t, Rdm, rdm) \
  optional(int32_t, Merge, merge) \
  optional(int32_t, MergeUniverse, mergeUniverse) \
  optional(int32_t, MergeProtocol, mergeProtocol) \
  optional(int32_t, OffsetAddr, offsetAddr) \
  optional(int32_t, RangeFrom, rangeFrom) \
  optional(int32_t, RangeTo, rangeTo)
// clang-format on

class TolvexDmxInput {
 public:
  TolvexDmxInput() = default;
  MX_MODEL_RECORD(TolvexDmxInput, MX_TOLVEX_DMX_INPUT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexDmxInput)

}  // namespace org::openapitools::server::model
