#pragma once

// The general settings of a Tolvex node (name, type, display, LEDs, RDM, panel lock, universe
// numbering, sync masters, signal-loss and start-up behaviour) and, for the network switch model,
// its switch configuration. Codes are kept as the node reports them, never checked against their
// value lists. What the server sends tells only whether a front-panel PIN is set ("pinSet"),
// never the PIN itself; the PIN number is kept for comparing a read-back inside the server.

#include <cstdint>
#include <string>

#include "ModelSupport.h"
#include "TolvexZR9NetworkConfig.h"

namespace org::openapitools::server::model {

// clang-format off
#define MX_TOLVEX_DEVICE_SETTINGS_MEMBERS(required, optional) \
  required(std::string, DeviceName, deviceName) \
  required(std::string, DeviceType, deviceType) \
  optional(int32_t, DeviceId, deviceId) \
  optional(int32_t, DisplayTimeout, displayTimeout) \
  optional(int32_t, DisplayBrightness, displayBrightness) \
  optional(int32_t, LedBrightness, ledBrightness) \
  optional(int32_t, HomeScreenMode, homeScreenMode) \
  optional(int32_t, GlobalRdmMode, globalRdmMode) \
  optional(int32_t, PinMode, pinMode) \
  optional(int32_t, PinNumber, pinNumber) \
  optional(bool, PinSet, pinSet) \
  optional(int32_t, UniverseMode, universeMode) \
  optional(int32_t, ArtNetSyncMaster, artNetSyncMaster) \
  optional(int32_t, SacnSyncMaster, sacnSyncMaster) \
  optional(int32_t, SignalLossMode, signalLossMode) \
  optional(int32_t, SignalLossHoldTime, signalLossHoldTime) \
  optional(int32_t, SignalLossCueNumber, signalLossCueNumber) \
  optional(int32_t, SignalLossFadeTime, signalLossFadeTime) \
  optional(int32_t, StartupMode, startupMode) \
  optional(int32_t, StartupCueNumber, startupCueNumber) \
  optional(TolvexZR9NetworkConfig, Zr9, zr9)
// clang-format on

class TolvexDeviceSettings {
 public:
  TolvexDeviceSettings() = default;
  MX_MODEL_RECORD(TolvexDeviceSettings, MX_TOLVEX_DEVICE_SETTINGS_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(TolvexDeviceSettings)

}  // namespace org::openapitools::server::model
