#include "SensorHistoryRecorder.h"

#include "OVLogSession.h"

namespace {

constexpr int64_t kTicksPerMillisecond = 10'000;

// Exact comparison: a NaN reading never equals anything, so it never settles.
template <class T>
bool sameReading(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;
}

}  // namespace

std::atomic<SensorHistoryRecorder*> SensorHistoryRecorder::instance_{nullptr};

SensorHistoryRecorder::SensorHistoryRecorder(ISensorHistoryRepository& repository,
                                             int64_t debounceMs, RigIdSource rigId)
    : repository_(repository), debounceMs_(debounceMs), rigId_(std::move(rigId)) {
  if (!rigId_) rigId_ = [] { return OVLogging::LogSession::instance().activeRigId(); };
}

void SensorHistoryRecorder::setInstance(SensorHistoryRecorder* recorder) {
  instance_.store(recorder);
}

SensorHistoryRecorder* SensorHistoryRecorder::instance() { return instance_.load(); }

size_t SensorHistoryRecorder::SampleKeyHash::operator()(const SampleKey& key) const {
  const size_t text = std::hash<std::string>{}(key.deviceId);
  return text ^
         (std::hash<int32_t>{}(key.sensorId) + 0x9e3779b97f4a7c15ULL + (text << 6) + (text >> 2));
}

void SensorHistoryRecorder::record(const std::string& deviceId, int32_t sensorId,
                                   std::optional<double> value, std::optional<int32_t> raw,
                                   int64_t nowTicks) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto [entry, first] = samples_.try_emplace(SampleKey{deviceId, sensorId});
  SampleState& sample = entry->second;
  // The first sight only starts the timer, also for a reading without value and raw value.
  if (first || !sameReading(sample.value, value) || !sameReading(sample.raw, raw)) {
    sample = SampleState{value, raw, nowTicks, false};
    return;
  }
  if (sample.recorded) return;
  if (nowTicks - sample.since < debounceMs_ * kTicksPerMillisecond) return;
  SensorHistoryRow row;
  row.deviceId = deviceId;
  row.sensorId = sensorId;
  row.ts = nowTicks / kTicksPerMillisecond;
  row.value = value;
  row.rawValue = raw;
  // A row the store refused is not retried until the reading changes.
  repository_.insert(rigId_(), row);
  sample.recorded = true;
}
