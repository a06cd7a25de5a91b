#pragma once

// One DMX port of a Tolvex node with its status.

#include <cstdint>
#include <string>

#include "ModelSupport.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_DMX_PORT_MEMBERS(required, optional) \
  MX_TOLVEX_DMX_PORT_SETTING_MEMBERS(required, optional) \
  optional(int32_t, Status, status) \
  optional(int32_t, DeviceCount, deviceCount)

// What a port update can change: every member but the two status members.
#define MX_TOLVEX_DMX_PORT_SETTING_MEMBERS(required, optional) \
  optional(std::string, Label, label) \
  optional(int32_t, Universe, universe) \
  optional(int32_t, Mode, mode) \
  optional(int32_t, SendValue, sendValue) \
  optional(int32_t, CueResend, cueResend) \
  optional(int32_t, Protocol, protocol) \
  optional(int32_t, Framerate, framerate) \
  optional(int32_t, Rdm, rdm) \
  optional(int32_t, MergeMode, mergeMode) \
  optional(int32_t, MergeUniverse, mergeUniverse) \
  optional(int32_t, ResendUniverse, resendUniverse) \
  optional(int32_t, ResendProtocol, resendProtocol) \
  optional(int32_t, ClonePort, clonePort) \
  optional(int32_t, Priority, priority) \
  optional(int32_t, SignalLossAct, signalLossAct) \
  optional(int32_t, RangeFrom, rangeFrom) \
  optional(int32_t, RangeTo, rangeTo) \
  optional(int32_t, OffsetAddr, offsetAddr) \
  optional(int32_t, Source, source) \
  optional(int32_t, EmergencyMode, emergencyMode) \
  optional(int32_t, EmergencyLevel, emergencyLevel)
// clang-format on

class TolvexDmxPort {
 public:
  TolvexDmxPort() = default;
  MX_MODEL_RECORD(TolvexDmxPort, MX_TOLVEX_DMX_PORT_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexDmxPort)

}  // namespace org::openapitools::server::model
