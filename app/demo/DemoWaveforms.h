#pragma once

// Level patterns of the demo's DMX generators and simulated sensors. A waveform is a JSON
// object with the optional members "type" ("sine", "saw", anything else is constant),
// "offset", "amplitude", "value", and a period given by "periodMs" or else "periodSeconds"
// (default 1 s). Time is in milliseconds of demo time since the simulation epoch. All of these
// are pure; a member of the wrong type raises the JSON library's type error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace mx::demo {

constexpr size_t kDmxUniverseSlots = 512;

double waveformPeriodMillis(const nlohmann::json& waveform);
double waveformValue(const nlohmann::json& waveform, double t);
// The value rounded (halves away from zero) and held to 0 to 255; a value that is no number
// (a period below 1 ms leaves the phase undefined) gives 0.
uint8_t waveformLevel(const nlohmann::json& waveform, double t);
// One period spread over the 512 channels, channel 0 at `t`.
std::array<uint8_t, kDmxUniverseSlots> waveformUniverseLevels(const nlohmann::json& waveform,
                                                              double t);

// The temperature curve of the simulated device at `index` in the scene's "devices": the seed
// writes its history and the device continues it live.
nlohmann::json demoSensorProfile(size_t index);

}  // namespace mx::demo
