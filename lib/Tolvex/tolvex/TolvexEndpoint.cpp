#include "TolvexEndpoint.h"

namespace tolvex {

namespace {

constexpr std::array<std::string_view, kTolvexEndpointCount> kNames = {
    "index",
    "ipConfig",
    "settings",
    "dmxPorts",
    "dmxInputs",
    "dmxMerge",
    "networkPorts",
    "networkPortStatus",
    "networkQoS",
    "networkVlans",
    "networkIgmp",
    "networkIgmpGroups",
    "networkDefaultIgmp",
    "cues",
    "cueSettings",
    "cueStatus",
    "identify",
    "presets",
    "userPresets",
    "remoteInputs",
    "remoteInputSettings",
    "emergencyCue",
    "outputPorts",
};

constexpr std::array<TolvexEndpoint, kTolvexEndpointCount> makeAll() {
  std::array<TolvexEndpoint, kTolvexEndpointCount> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<TolvexEndpoint>(i);
  return all;
}

constexpr std::array<TolvexEndpoint, kTolvexEndpointCount> kAll = makeAll();

}  // namespace

const std::array<TolvexEndpoint, kTolvexEndpointCount>& allTolvexEndpoints() { return kAll; }

std::string_view endpointName(TolvexEndpoint endpoint) {
  const auto value = static_cast<size_t>(endpoint);
  return value < kNames.size() ? kNames[value] : std::string_view();
}

std::optional<TolvexEndpoint> endpointFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<TolvexEndpoint>(i);
  }
  return std::nullopt;
}

}  // namespace tolvex
