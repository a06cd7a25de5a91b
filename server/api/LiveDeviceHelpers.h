#pragma once

// The small pure functions of the live document: the compact and live device rows, the
// universes that take part in the live view, the graph check and two text helpers. None of
// them fails on any device: missing members read as empty.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

class UIDevice;
struct ObservedUniverseSnapshot;

namespace mx::core {

// Some nodes report Art-Net universe 32767 as a placeholder; it is no traffic of the view.
inline constexpr uint16_t kArtNetPlaceholderUniverse = 0x7FFF;

// The device record's JSON with "stableId", "problematic", "problemReason" when there is
// one, "tolvexInfo" as the Tolvex summary (left out without one) and no detail members.
nlohmann::json compactDeviceJson(const UIDevice& device);
// The compact row; a device without a stable id gets its "rdm:" or "mac:" key as "stableId".
nlohmann::json liveDeviceJson(const UIDevice& device);
// The Art-Net (32767 left out), sACN and Sig-Net universe numbers; the preview list is not
// used.
std::set<uint16_t> observedUniverseSet(const ObservedUniverseSnapshot& snapshot);
// False for a device without id or a port target that names no device of the list.
bool isValidDeviceGraph(const std::vector<UIDevice>& devices);
// Dotted decimal, the most significant byte first.
std::string formatIpv4(uint32_t address);
// Erases "panEnabled" from an object; any other value stays as it is.
void stripPanEnabled(nlohmann::json& settings);

}  // namespace mx::core
