#pragma once

// The services the demo runtime lends one simulated device. A plain record the caller fills;
// the device copies what it needs and keeps no reference to the record.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "MonotonicClock.h"

class OVNetworkLinkInterface;
class OVNetworkLinkManagerInterface;
class OVSystemTimeInterface;
class UdpSocketFactory;

struct ResponderPlatform {
  // The links the device may use; required, not owned.
  OVNetworkLinkManagerInterface* networkLinkManager = nullptr;
  // The link the device is bound to; when null, init selects one.
  OVNetworkLinkInterface* networkLink = nullptr;
  // Makes the device's UDP sockets; required, not owned.
  UdpSocketFactory* udpFactory = nullptr;
  // 1: every port is one socket straight from the factory; any other value: per-link sockets
  // over the enabled links (0 also lets init disable the other links for a configured
  // interface).
  uint32_t socketMode = 0;
  // Called at the start of every tick on the device thread; the demo delivers the datagrams
  // that are due here.
  std::function<void()> tickHook;
  // The device's time source; when null the device uses its own system clock.
  OVSystemTimeInterface* clock = nullptr;
  // Whether init starts the web UI and device-family HTTP listeners.
  bool startHttpListeners = false;
  // Start of the sensor simulation in clock microseconds; empty: init takes the clock's now.
  std::optional<uint64_t> simulationStartMicros;
};

// The run loop's steady clock and wait, injectable so that loop tests need no sleeps. The
// wait's deadlines are on `steadyNow`'s scale: give both or neither.
struct ResponderRunLoopTiming {
  // Waits on `condition` with `lock` held (as condition_variable::wait does): until the
  // deadline (steady nanoseconds) when one is given, else until woken. May return early;
  // the loop checks its flags again.
  using Wait =
      std::function<void(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         std::optional<int64_t> deadlineNanos)>;

  MonotonicNanos steadyNow;  // empty: the steady clock
  Wait wait;                 // empty: the condition variable's own waits
};
