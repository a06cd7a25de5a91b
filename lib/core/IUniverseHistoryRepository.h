#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One recorded slot value of a universe.
struct UniverseHistorySample {
  std::string protocol;  // the monitor's protocol word
  int32_t universeId = 0;
  int32_t channel = 0;  // slot index, 0-511
  int64_t ts = 0;       // milliseconds since 1970
  int32_t value = 0;
};

// The store's universe history (table universe_history): the DMX monitor writes to it, the
// store implements it.
class IUniverseHistoryRepository {
 public:
  virtual ~IUniverseHistoryRepository() = default;
  // Writes every sample as one row, in one transaction.
  virtual void insertMany(const std::string& rigId,
                          const std::vector<UniverseHistorySample>& samples) = 0;
};
