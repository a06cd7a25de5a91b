#pragma once

// A Tolvex node's cues, cue playback settings and status, emergency cue, factory presets of its
// model and presets stored by users. Cue and preset numbers come from the place in the page's
// list, never from a member.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tolvex {

constexpr size_t kCueDmxSlots = 512;

// One element of "/Cues.json"
struct Cue {
  uint16_t number = 0;  // place in the list plus one
  std::string name;
  uint16_t fadeTime = 0;
  uint16_t holdTime = 0;
  uint16_t linkCue = 0;
  std::array<uint8_t, kCueDmxSlots> dmxData{};  // slots 1 to 512
  bool operator==(const Cue&) const = default;
};

// "/CuesSetting.json"
struct CueSettings {
  bool resendEthernet = false;
  uint16_t fadeOffTime = 0;
  uint16_t resendPriority = 0;
  bool operator==(const CueSettings&) const = default;
};

// "/CuesStatus.json"
struct CueStatus {
  std::string runningCueName;  // empty when no cue plays
  bool operator==(const CueStatus&) const = default;
};

// "/EmergencyKey.json"
struct EmergencyCue {
  int32_t cueNumber = 0;
  int32_t action = 0;
  int32_t sendValue = 0;
  int32_t fadeOffTime = 0;
  int32_t holdTime = 0;
  bool operator==(const EmergencyCue&) const = default;
};

// One element of "/Presets.json": a factory preset of the node's model.
struct TolvexPreset {
  uint8_t index = 0;  // place in the list, from 0
  std::string name;
  uint16_t universeA = 0;  // universes A and B: the Pellow model
  uint16_t universeB = 0;
  uint16_t universe2 = 0;  // universes 2 and 3: the Vask model
  uint16_t universe3 = 0;
  uint8_t hidden = 1;
  std::string ip;
  bool operator==(const TolvexPreset&) const = default;
};

// One element of "/UserPresets.json"
struct UserPreset {
  uint8_t index = 0;  // place in the list plus one
  uint8_t owner = 0;
  std::string name;
  bool operator==(const UserPreset&) const = default;
};

// Reading steps from one page value (see TolvexDeviceRecords.h); the list positions are set by
// the page operations. The user preset step never throws.
void from_json(const nlohmann::json& value, Cue& record);
void from_json(const nlohmann::json& value, CueSettings& record);
void from_json(const nlohmann::json& value, CueStatus& record);
void from_json(const nlohmann::json& value, EmergencyCue& record);
void from_json(const nlohmann::json& value, TolvexPreset& record);
void from_json(const nlohmann::json& value, UserPreset& record);

}  // namespace tolvex
