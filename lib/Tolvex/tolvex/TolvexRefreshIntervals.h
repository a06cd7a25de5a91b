#pragma once

// The Tolvex refresh configuration read from the configuration file, for the controller to
// install into its manager.

#include <cstdint>
#include <map>

#include "TolvexEndpoint.h"

class OVConfig;

namespace tolvex {

class TolvexManager;

// Every endpoint's interval in seconds: "protocols.tolvex.refresh_interval_s.<name>", whose
// default is "protocols.tolvex.default_refresh_interval_s" (30). Identify has no key of its
// own and takes the default. Values below 1 become 1.
std::map<TolvexEndpoint, int64_t> refreshIntervalsFromConfig(const OVConfig& config);
// "protocols.tolvex.active_refresh_interval_s" (3), at least 1.
int64_t activeRefreshIntervalFromConfig(const OVConfig& config);

// Installs the time-out ("protocols.tolvex.timeout_ms", 32000) and the two intervals above
// into the manager, under its lock.
void applyTolvexConfiguration(TolvexManager& manager, const OVConfig& config);

}  // namespace tolvex
