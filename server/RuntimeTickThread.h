#pragma once

// The tick thread of one runtime generation: every pass runs the platform's gate, refreshes
// the host's links at most once a second, runs the platform's hook, the controller's tick and
// the device controller's, then waits the whole interval measured from the end of the pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct MarlixRuntimeServices;
class IDeviceController;
class OVConfig;

namespace mx::runtime {

using TickClock = std::chrono::steady_clock;

// server.tick_interval_ms as the factory reads it: 10 when absent, 0 or less; at most 1000,
// with the warning "Runtime timing config clamped".
struct TickInterval {
  int32_t configuredMs = 10;
  int32_t effectiveMs = 10;
};
TickInterval readTickInterval(const OVConfig& config);

// What the thread owns while it runs.
struct TickThreadStart {
  std::shared_ptr<MarlixRuntimeServices> services;
  // The stand-by device controller (the device API's), ticked after the controller.
  std::shared_ptr<IDeviceController> deviceController;
  int32_t intervalMs = 10;
  std::function<void()> onControllerTick;
  std::function<void()> tickGate;
  // Tests replace time: the clock read for the link refresh and the deadlines, and the wait
  // until a deadline (which must return early once tickRunning is false).
  std::function<TickClock::time_point()> now;
  std::function<void(MarlixRuntimeServices&, TickClock::time_point)> waitUntil;
};

// The thread body; never throws. Marks its thread as a tick thread.
void tickThreadMain(TickThreadStart start);
// The loop; returns when tickRunning is false at the top of a pass.
void runTickLoop(TickThreadStart& start);
// "Error in controller tick" with the error text.
void logTickError(const std::string& text);
// Starts the thread; a thread that cannot be made is a system error
// (resource_unavailable_try_again).
void startTickThread(MarlixRuntimeServices& services, TickThreadStart start);

}  // namespace mx::runtime
