#pragma once

// One simulated lighting device of the demo: it owns every protocol object of the device
// and drives all UDP work from one periodic step, `tick`, on its own thread (`run`).
//
// The demo runtime constructs it with a validated configuration and a platform, calls
// `init`, runs `run` on a thread of its own, pauses and resumes it with `setPaused`, and to
// stop it calls `requestStop`, joins the thread and destroys it.
//
// Members keep the device's declaration order (configuration, clocks, platform copies,
// sockets, RDM tables, downstream devices, run state); protocol objects of later parts take
// their places among them, and the destructor releases in reverse order.
//
// Locks: `downstreamMutex_` is taken before the RDM table of a downstream device, never the
// other way round. `runMutex_` is a leaf: held only around the run loop's waits and the
// flag changes, never while a tick runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "OVConcreteSystemTime.h"
#include "OVSocketManager.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "ResponderConfig.h"
#include "ResponderPlatform.h"
#include "UnifiedDeviceManager.h"

struct RdmUidHash {
  size_t operator()(const RdmUid& uid) const { return std::hash<uint64_t>()(uid.toUint64()); }
};

class ResponderApp {
 public:
  // One fixture behind the node's Art-Net ports, with its own RDM table and engine.
  struct DownstreamDevice {
    uint8_t port = 0;  // 1-based
    std::unique_ptr<RdmDeviceInfoManager> devices;
    std::unique_ptr<RdmControllerManager> controller;
    bool hasOwnDisabledPids = false;
  };

  // Throws std::invalid_argument for a null link manager, then for a null socket factory.
  // Starts nothing and opens no socket.
  ResponderApp(ResponderConfig config, const ResponderPlatform& platform,
               ResponderRunLoopTiming timing = {});
  // Stops the loop, shuts the device down and releases the rest. Only after the device
  // thread has been joined.
  ~ResponderApp();
  ResponderApp(const ResponderApp&) = delete;
  ResponderApp& operator=(const ResponderApp&) = delete;

  // Prepares the device to run; false, after one line on `errors`, when it cannot. Called
  // once, before the device thread exists.
  bool init(std::ostream& errors);
  // The device thread: ticks every `app.tick_interval_ms` (measured from the end of one tick
  // to the start of the next) until a stop is requested, waits while paused, then shuts the
  // device down. Returns 0.
  int run();
  // Any thread.
  void setPaused(bool paused);
  void requestStop();
  // Releases every listener and protocol object, once; later calls do nothing.
  void shutdown();

  const ResponderConfig& config() const { return config_; }
  OVNetworkLinkInterface* networkLink() const { return networkLink_; }
  bool isShutDown() const { return shutDown_.load(); }

  // The link a device uses when the platform gives none: a configured name, else a
  // configured address (none when either is configured and matches nothing); else the first
  // usable link that is not loopback and not a container or bridge link, preferring the
  // first later one with a default gateway when that one has none; else such a link among
  // the container and bridge links; else the first link with an address and a mask at all.
  static OVNetworkLinkInterface* selectNetworkLink(OVNetworkLinkManagerInterface& manager,
                                                   const ResponderConfig::NetworkInterface& wanted);

 private:
  void tick();
  // Waits on runCondition_ with `lock` held, until `deadline` or a wake-up.
  void wait(std::unique_lock<std::mutex>& lock, std::optional<int64_t> deadline);

  ResponderConfig config_;
  OVConcreteSystemTime ownClock_;
  OVSystemTimeInterface* clock_;
  bool startHttpListeners_;
  OVNetworkLinkManagerInterface* networkLinkManager_;
  OVNetworkLinkInterface* networkLink_;
  UdpSocketFactory* udpFactory_;
  uint32_t socketMode_;
  std::function<void()> tickHook_;
  OVSocketManager socketManager_;
  UnifiedDeviceManager deviceManager_;
  RdmDeviceInfoManager rdmDevices_;
  RdmControllerManager rdmController_;
  std::vector<std::unique_ptr<DownstreamDevice>> downstreamDevices_;  // under downstreamMutex_
  std::unordered_map<RdmUid, DownstreamDevice*, RdmUidHash> downstreamByUid_;  // the same
  std::mutex downstreamMutex_;
  uint64_t simulationStart_ = 0;
  std::optional<uint64_t> platformSimulationStart_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> shutDown_{false};
  std::mutex runMutex_;
  std::condition_variable runCondition_;
  ResponderRunLoopTiming timing_;
};
