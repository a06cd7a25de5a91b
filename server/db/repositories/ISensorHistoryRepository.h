#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One settled sensor reading.
struct SensorHistoryRow {
  std::string deviceId;
  int32_t sensorId = 0;
  int64_t ts = 0;  // milliseconds since 1970
  std::optional<double> value;
  std::optional<int32_t> rawValue;
};

// The store's sensor history (table sensor_history).
class ISensorHistoryRepository {
 public:
  virtual ~ISensorHistoryRepository() = default;
  // False without writing for an empty rig id; false when the row could not be taken.
  virtual bool insert(const std::string& rigId, const SensorHistoryRow& row) = 0;
};
