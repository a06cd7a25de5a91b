#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "StoredDevice.h"

// The snapshot the runtime saves and restores: the devices and the RDM chains by universe key
// (ordered RDM UID texts).
struct ServerState {
  using UniverseMap = std::map<std::string, std::vector<std::string>>;
  std::vector<StoredDevice> devices;
  UniverseMap universeMap;
  std::chrono::system_clock::time_point lastUpdateTimestamp{};
};
