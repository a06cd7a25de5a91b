#pragma once

// Where the Tolvex manager counts its finished page reads. The controller's statistics
// collector sits above this library, so it is reached through this seam
// (TolvexStatisticsAdapter in the controller forwards to IStatisticsReporter).

#include <string_view>

namespace tolvex {

class ITolvexStatisticsReporter {
 public:
  virtual ~ITolvexStatisticsReporter() = default;
  // One finished read of the kind "index", "settings", "identify" or "other".
  virtual void recordTolvexRequest(std::string_view kind, bool success) = 0;
};

}  // namespace tolvex
