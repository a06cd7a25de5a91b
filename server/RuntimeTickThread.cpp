#include "RuntimeTickThread.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "IDeviceController.h"
#include "MarlixRuntimeServices.h"
#include "OVConfig.h"
#include "OVController.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"

namespace mx::runtime {

namespace {

constexpr int32_t kLongestTickIntervalMs = 1000;
constexpr auto kLinkRefreshGap = std::chrono::seconds(1);

TickClock::time_point saturatedDeadline(TickClock::time_point from, std::chrono::milliseconds gap) {
  if (from > TickClock::time_point::max() - gap) return TickClock::time_point::max();
  return from + gap;
}

void waitOnTickWake(MarlixRuntimeServices& services, TickClock::time_point deadline) {
  std::unique_lock lock(services.tickMutex);
  services.tickWake.wait_until(lock, deadline, [&] { return !services.tickRunning.load(); });
}

}  // namespace

TickInterval readTickInterval(const OVConfig& config) {
  TickInterval interval;
  interval.configuredMs = config.getTickIntervalMs();
  interval.effectiveMs = std::min(interval.configuredMs, kLongestTickIntervalMs);
  if (interval.effectiveMs != interval.configuredMs) {
    OVLogging::LogBuilder(__FILE__, "ServerBootstrap::createRuntimeServices", __LINE__)
        .withLevel(3)
        .metadata("key", "server.tick_interval_ms")
        .metadata("configuredMs", interval.configuredMs)
        .metadata("effectiveMs", interval.effectiveMs)
        .message("Runtime timing config clamped");
  }
  return interval;
}

void logTickError(const std::string& text) {
  OVLogging::LogBuilder(__FILE__, "ServerBootstrap::logTickError", __LINE__)
      .withLevel(4)
      .error(text)
      .message("Error in controller tick");
}

void runTickLoop(TickThreadStart& start) {
  MarlixRuntimeServices& services = *start.services;
  const auto now = [&] { return start.now ? start.now() : TickClock::now(); };
  const std::chrono::milliseconds interval(start.intervalMs);
  TickClock::time_point nextLinkRefresh = now();

  while (services.tickRunning.load()) {
    try {
      if (start.tickGate) start.tickGate();
      if (services.tickRunning.load()) {
        const TickClock::time_point passStart = now();
        if (passStart >= nextLinkRefresh) {
          if (services.networkLinkManager) services.networkLinkManager->updateNetworkLinks();
          nextLinkRefresh = passStart + kLinkRefreshGap;
        }
        if (start.onControllerTick) start.onControllerTick();
        if (services.controller) services.controller->tick();
        if (start.deviceController) start.deviceController->tick();
      }
    } catch (const std::exception& e) {
      logTickError(e.what());
    } catch (...) {
      logTickError("Unknown tick loop exception");
    }

    const TickClock::time_point deadline = saturatedDeadline(now(), interval);
    if (start.waitUntil)
      start.waitUntil(services, deadline);
    else
      waitOnTickWake(services, deadline);
  }
}

void tickThreadMain(TickThreadStart start) {
  MarlixRuntimeServices::TickThreadMarker marker;
  try {
    OVLogging::LogBuilder(__FILE__, "ServerBootstrap::tickThreadMain", __LINE__)
        .withLevel(2)
        .metadata("intervalMs", start.intervalMs)
        .message("Tick thread started");
    runTickLoop(start);
    OVLogging::LogBuilder(__FILE__, "ServerBootstrap::tickThreadMain", __LINE__)
        .withLevel(2)
        .message("Tick thread stopped");
  } catch (...) {
    // Only the log itself can throw here; the thread must end quietly either way.
  }
}

void startTickThread(MarlixRuntimeServices& services, TickThreadStart start) {
  try {
    services.tickThread = std::thread(tickThreadMain, std::move(start));
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "Unable to start the tick thread");
  }
  // Named before this returns, not by the thread itself: it is seen under its name however
  // late it first runs.
  pthread_setname_np(services.tickThread.native_handle(), "tick");
}

}  // namespace mx::runtime
