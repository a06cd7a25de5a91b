#pragma once

// Turns the stream of sensor readings that every view refresh sees into a sparse history: a
// reading goes to the store once it has stayed unchanged for the debounce time, and each
// settled value is stored once. The runtime installs one recorder as the process-wide
// instance; the refresh offers it every sensor it applies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ISensorHistoryRepository.h"

class SensorHistoryRecorder {
 public:
  // The rig the rows are stored under; empty while no rig is active.
  using RigIdSource = std::function<std::string()>;

  // `rigId` defaults to the log session's active rig.
  SensorHistoryRecorder(ISensorHistoryRepository& repository, int64_t debounceMs,
                        RigIdSource rigId = {});
  SensorHistoryRecorder(const SensorHistoryRecorder&) = delete;
  SensorHistoryRecorder& operator=(const SensorHistoryRecorder&) = delete;

  // Set at start-up and cleared (null) at shut-down, while no refresh runs.
  static void setInstance(SensorHistoryRecorder* recorder);
  static SensorHistoryRecorder* instance();

  // One reading at `nowTicks` (100 ns since 1970). The repository is called with this
  // recorder's mutex held, so it must never call back into the view model.
  void record(const std::string& deviceId, int32_t sensorId, std::optional<double> value,
              std::optional<int32_t> raw, int64_t nowTicks);

 private:
  struct SampleKey {
    std::string deviceId;
    int32_t sensorId = 0;
    bool operator==(const SampleKey&) const = default;
  };
  struct SampleKeyHash {
    size_t operator()(const SampleKey& key) const;
  };
  struct SampleState {
    std::optional<double> value;
    std::optional<int32_t> raw;
    int64_t since = 0;  // 100 ns since 1970, when this value was first seen
    bool recorded = false;
  };

  ISensorHistoryRepository& repository_;
  const int64_t debounceMs_;
  RigIdSource rigId_;
  std::mutex mutex_;
  std::unordered_map<SampleKey, SampleState, SampleKeyHash> samples_;

  static std::atomic<SensorHistoryRecorder*> instance_;
};
