#include "TolvexRefreshIntervals.h"

#include <algorithm>
#include <string>

#include "OVConfig.h"
#include "TolvexManager.h"

namespace tolvex {

namespace {
constexpr int64_t kMinimumIntervalS = 1;
}  // namespace

std::map<TolvexEndpoint, int64_t> refreshIntervalsFromConfig(const OVConfig& config) {
  const int64_t fallback =
      config.getInt("protocols.tolvex.default_refresh_interval_s",
                    static_cast<int32_t>(TolvexManager::kDefaultRefreshIntervalS));
  std::map<TolvexEndpoint, int64_t> intervals;
  for (TolvexEndpoint endpoint : allTolvexEndpoints()) {
    int64_t seconds = fallback;
    if (endpoint != TolvexEndpoint::Identify) {
      const std::string key =
          "protocols.tolvex.refresh_interval_s." + std::string(endpointName(endpoint));
      seconds = config.getInt(key, static_cast<int32_t>(fallback));
    }
    intervals[endpoint] = std::max(seconds, kMinimumIntervalS);
  }
  return intervals;
}

int64_t activeRefreshIntervalFromConfig(const OVConfig& config) {
  return std::max<int64_t>(config.getTolvexActiveRefreshIntervalS(), kMinimumIntervalS);
}

void applyTolvexConfiguration(TolvexManager& manager, const OVConfig& config) {
  const TolvexManager::Lock guard = manager.lock();
  manager.timeoutMs = config.getTolvexTimeoutMs();
  manager.refreshIntervals = refreshIntervalsFromConfig(config);
  manager.intervalsLoaded = true;
  manager.activeRefreshIntervalS = activeRefreshIntervalFromConfig(config);
}

}  // namespace tolvex
