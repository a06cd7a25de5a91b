#pragma once

// The sensor history in memory: every row handed over, with the rig it was stored under. Like
// the store, it refuses rows without a rig.

#include <mutex>
#include <string>
#include <vector>

#include "ISensorHistoryRepository.h"

namespace device_test {

struct StoredSensorRow {
  std::string rigId;
  SensorHistoryRow row;
};

class FakeSensorHistoryRepository : public ISensorHistoryRepository {
 public:
  bool insert(const std::string& rigId, const SensorHistoryRow& row) override {
    std::lock_guard<std::mutex> guard(mutex_);
    offered_.push_back({rigId, row});
    return !rigId.empty();
  }
  // Every row offered, refused ones included.
  std::vector<StoredSensorRow> offered() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return offered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<StoredSensorRow> offered_;
};

}  // namespace device_test
