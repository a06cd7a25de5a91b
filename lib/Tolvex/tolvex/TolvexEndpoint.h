#pragma once

// The pages of a Tolvex node that the manager keeps refreshed, and the priority of a client's
// demand for them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex {

enum class TolvexEndpoint : uint8_t {
  Index = 0,
  IpConfig = 1,
  Settings = 2,
  DmxPorts = 3,
  DmxInputs = 4,
  DmxMerge = 5,
  NetworkPorts = 6,
  NetworkPortStatus = 7,
  NetworkQoS = 8,
  NetworkVlans = 9,
  NetworkIgmp = 10,
  NetworkIgmpGroups = 11,
  NetworkDefaultIgmp = 12,
  Cues = 13,
  CueSettings = 14,
  CueStatus = 15,
  Identify = 16,
  Presets = 17,
  UserPresets = 18,
  RemoteInputs = 19,
  RemoteInputSettings = 20,
  EmergencyCue = 21,
  OutputPorts = 22,
};

inline constexpr size_t kTolvexEndpointCount = 23;

// Every endpoint in value order.
const std::array<TolvexEndpoint, kTolvexEndpointCount>& allTolvexEndpoints();

// The endpoint's name in log lines and configuration keys ("index", "ipConfig", ...); empty
// for a value outside the enumeration.
std::string_view endpointName(TolvexEndpoint endpoint);
// The endpoint of a name, compared byte for byte.
std::optional<TolvexEndpoint> endpointFromName(std::string_view name);

enum class EndpointDemandPriority : int32_t {
  Normal = 0,
  Active = 1,
};

}  // namespace tolvex
