#include "TickWatchdog.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "OVConfig.h"
#include "OVLogging.h"

namespace {
constexpr int64_t kNanosPerMs = 1'000'000;
constexpr int64_t kNanosPerUs = 1'000;
// The tick loop's own bounds on the interval it waits.
constexpr int64_t kLoopDefaultIntervalMs = 10;
constexpr int64_t kLoopMaxIntervalMs = 1000;
}  // namespace

TickWatchdog::TickWatchdog(MonotonicNanos clock, const OVConfig* config)
    : clock_(clock ? std::move(clock) : MonotonicNanos(monotonicNanos)), config_(config) {}

TickWatchdog::~TickWatchdog() { stop(); }

TickWatchdog& TickWatchdog::instance() {
  static TickWatchdog watchdog;
  return watchdog;
}

int64_t TickWatchdog::configuredTickIntervalMs(const OVConfig& config) {
  const int64_t configured =
      readConfigInt("server.tick_interval_ms", int32_t(kDefaultTickIntervalMs), config);
  if (configured <= 0) return kLoopDefaultIntervalMs;
  return configured > kLoopMaxIntervalMs ? kLoopMaxIntervalMs : configured;
}

int32_t TickWatchdog::readConfigInt(std::string_view key, int32_t defaultValue,
                                    const OVConfig& config) {
  return readConfigInt(config.toJson(), key, defaultValue);
}

int32_t TickWatchdog::readConfigInt(const nlohmann::json& tree, std::string_view key,
                                    int32_t defaultValue) {
  const nlohmann::json* value = &tree;
  if (!key.empty()) {
    size_t start = 0;
    while (true) {
      const size_t dot = key.find('.', start);
      const std::string segment(key.substr(start, dot - start));
      if (!value->is_object()) return defaultValue;
      const auto member = value->find(segment);
      if (member == value->end()) return defaultValue;
      value = &*member;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // Cut to 32 bits, 2^32 + 10 would read as 10: clamp instead.
  if (value->is_number_unsigned()) {
    return int32_t(std::min<uint64_t>(value->get<uint64_t>(), uint64_t(INT32_MAX)));
  }
  if (value->is_number_integer()) {
    return int32_t(std::clamp<int64_t>(value->get<int64_t>(), INT32_MIN, INT32_MAX));
  }
  return defaultValue;
}

void TickWatchdog::start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (running_.exchange(true)) return;
  tickIntervalMs_ = configuredTickIntervalMs(config_ != nullptr ? *config_ : OVConfig::instance());
  delayFactor_ = 2.0f;
  armed_.store(true);
  suspended_.store(false);
  const int64_t now = clock_();
  lastTickTime_.store(now);
  consecutiveDelays_.store(0);
  {
    std::lock_guard lock(statsMutex_);
    clearStatisticsLocked(now);
  }
  stopRequested_.store(false);
  monitor_ = std::thread([this] { run(); });
  OVLOG(2).event("controller.watchdog.started").message("Tick watchdog started");
}

void TickWatchdog::stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!running_.exchange(false)) return;
  {
    std::lock_guard lock(sleepMutex_);
    stopRequested_.store(true);
  }
  wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  OVLOG(2).event("controller.watchdog.stopped").message("Tick watchdog stopped");
}

void TickWatchdog::run() {
  while (!stopRequested_.load()) {
    const int64_t now = clock_();
    if (!suspended_.load()) {
      checkTicks(now);
      logStatisticsIfDue(now);
    }
    // Real time: the pass period does not follow a scripted clock.
    std::unique_lock lock(sleepMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(kCheckPeriodMs),
                   [this] { return stopRequested_.load(); });
  }
}

void TickWatchdog::checkTicks(int64_t now) {
  if (!armed_.load()) return;
  const int64_t gapMs = (now - lastTickTime_.load()) / kNanosPerMs;
  const auto limitMs = int64_t(float(tickIntervalMs_) * delayFactor_);
  if (gapMs > limitMs) {
    OVLOG(3)
        .event("controller.watchdog.tick_delayed")
        .metadata("expectedMs", static_cast<long long>(tickIntervalMs_))
        .metadata("actualMs", static_cast<long long>(gapMs))
        .message("Tick delayed");
    consecutiveDelays_.fetch_add(1);
    return;
  }
  const int32_t cycles = consecutiveDelays_.exchange(0);
  if (cycles != 0) {
    OVLOG(2)
        .event("controller.watchdog.tick_recovered")
        .metadata("cycles", cycles)
        .message("Tick recovered");
  }
}

void TickWatchdog::logStatisticsIfDue(int64_t now) {
  if (!armed_.load()) return;
  Statistics window;
  {
    std::lock_guard lock(statsMutex_);
    if (now - stats_.windowStart < int64_t(kStatsPeriodMinutes) * 60 * 1000 * kNanosPerMs) return;
    window = stats_;
    clearStatisticsLocked(now);
  }
  const int32_t intervalS = kStatsPeriodMinutes * 60;
  if (window.tickCount == 0) {
    OVLOG(1)
        .event("controller.watchdog.stats")
        .metadata("intervalS", intervalS)
        .metadata("ticks", static_cast<long long>(0))
        .message("Tick statistics");
    return;
  }
  OVLOG(1)
      .event("controller.watchdog.stats")
      .metadata("intervalS", intervalS)
      .metadata("minMs", static_cast<long long>(window.minTickUs / 1000))
      .metadata("maxMs", static_cast<long long>(window.maxTickUs / 1000))
      .metadata("avgMs", static_cast<long long>((window.sumTickUs / window.tickCount) / 1000))
      .metadata("ticks", static_cast<long long>(window.tickCount))
      .message("Tick statistics");
}

void TickWatchdog::recordTick(int64_t tickStart) {
  const int64_t duration = clock_() - tickStart;
  if (!armed_.load()) return;
  lastTickTime_.store(clock_());
  const int64_t us = duration / kNanosPerUs;
  std::lock_guard lock(statsMutex_);
  if (stats_.tickCount == 0) {
    stats_.minTickUs = stats_.maxTickUs = stats_.sumTickUs = us;
    stats_.tickCount = 1;
    return;
  }
  if (us < stats_.minTickUs) stats_.minTickUs = us;
  if (us > stats_.maxTickUs) stats_.maxTickUs = us;
  stats_.sumTickUs += us;
  ++stats_.tickCount;
}

void TickWatchdog::suspendMonitoring() {
  if (suspended_.exchange(true)) return;
  resetBaseline(clock_(), true);
  OVLOG(2).event("controller.watchdog.suspended").message("Tick watchdog suspended");
}

void TickWatchdog::resumeMonitoring() {
  resetBaseline(clock_(), true);
  if (suspended_.exchange(false))
    OVLOG(2).event("controller.watchdog.resumed").message("Tick watchdog resumed");
}

void TickWatchdog::resetBaseline(int64_t now, bool clearStatistics) {
  lastTickTime_.store(now);
  consecutiveDelays_.store(0);
  if (!clearStatistics) return;
  std::lock_guard lock(statsMutex_);
  clearStatisticsLocked(now);
}

TickWatchdog::Statistics TickWatchdog::statistics() const {
  std::lock_guard lock(statsMutex_);
  return stats_;
}

void TickWatchdog::clearStatisticsLocked(int64_t now) {
  stats_ = Statistics{};
  stats_.windowStart = now;
}
