#pragma once

// The demo server's simulated rig: the demo clock, the in-process network with the venue's
// link conditions, the server's one simulated link and socket factory, one link per venue
// device, the DMX generators, and (once the fleet runs) one simulated device per venue device
// with its thread. The constructor builds the whole network half before any part of the
// server exists and starts no thread.
//
// Threads: the tick thread owns the generators (`tickDmxGenerators`); `paused` and
// `simulationEpochMicros` are atomics because the HTTP thread and the seed write them while
// the tick thread reads them. The fleet lists sit behind `fleetLock`: readers (status, the
// device lookup with its exchange, the device loops of pause and resume) share it; a rebuild
// takes it alone only to swap the lists. Lock order: the Tolvex router's lock, `fleetLock`,
// `stateLock`, then the devices' own locks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "DemoClock.h"
#include "DemoNetworkHub.h"
#include "DemoNetworkLink.h"
#include "DemoNetworkLinkManager.h"
#include "DemoTolvexClient.h"
#include "DemoUdpSocketFactory.h"
#include "DmxGenerator.h"
#include "MonotonicClock.h"

class OVController;
class ResponderApp;

namespace mx::demo {

// The demo clock's sources and the hub's monotonic clock; tests drive them by hand.
struct DemoRuntimeClocks {
  MonotonicNanos monotonic = monotonicNanos;
  DemoClock::WallClockMicros wallClock = DemoClock::systemMicros;
};

class DemoRuntime {
 public:
  enum class State : int { Starting = 0, Running = 1, Paused = 2, Resetting = 3, Failed = 4 };

  using Clocks = DemoRuntimeClocks;

  static constexpr size_t kSocketLimit = 16;
  static constexpr uint16_t kFirstGeneratorPort = 10000;
  static constexpr int64_t kGeneratorIntervalMicros = 50'000;  // of demo time
  static constexpr const char* kServerLinkName = "demo-server";
  static constexpr const char* kDefaultServerMac = "02:42:00:00:00:01";

  // From a validated scene. Throws "Invalid demo IPv4 address: ..." or the JSON library's
  // errors for values the network cannot be built from, and the socket layer's errors; what
  // was built by then is destroyed again.
  DemoRuntime(nlohmann::json scene, std::filesystem::path writableRoot, Clocks clocks = {});
  ~DemoRuntime();
  DemoRuntime(const DemoRuntime&) = delete;
  DemoRuntime& operator=(const DemoRuntime&) = delete;

  // The server's tick hook, on the tick thread outside the controller mutex: hands the due
  // datagrams to the server's sockets (whose handlers take their own intake locks), then,
  // unless paused, sends one frame per generator at most every 50 ms of demo time.
  void tickDmxGenerators();

  // Origin of the simulated time series, microseconds since 1970; none until the store seed
  // provides one.
  void setSimulationEpochMicros(std::optional<int64_t> epochMicros);
  std::optional<int64_t> simulationEpoch() const;

  // The store seed's side: whether an epoch was provided, and the step a reset runs between
  // tearing the fleet down and starting the next one.
  void setSeeded(bool seeded);
  void setResetCallback(std::function<void()> callback);
  // How the server rediscovers its network after a reset (empty: it does not). It must not
  // wait for a tick: the tick thread may be waiting at the gate.
  void setNetworkRediscovery(std::function<void()> rediscover);

  // The fleet: one simulated device per scene device, each on its own link, socket factory
  // and thread ("resp-NN"). `startFleet` tears down any previous fleet first and throws
  // "Invalid responder config for <id>: ..." or "Responder init failed: ..."; the devices
  // made by then stay, without threads, until the next teardown.
  void startFleet();
  void stopFleet();
  // The server's controller over the server link's sockets, the demo clock and the in-process
  // Tolvex client; starts the fleet when none exists.
  std::unique_ptr<OVController> createController();
  // The server's link manager, the same one at every runtime start: its links carry the
  // server's sockets and the fleet's, which outlive any one runtime of the server.
  std::shared_ptr<DemoNetworkLinkManager> serverLinkManager();
  // The device of the first scene entry whose "ip" is `ip`. The pointer is good until the
  // fleet changes: callers that may race a reset use `exchangeTolvex`.
  ResponderApp* findResponderByIp(const std::string& ip);
  // One Tolvex request to the device at `host`, with the fleet held still; no reply and no
  // hold when there is no such device.
  TolvexHttpResult exchangeTolvex(const std::string& host, const DemoTolvexRequest& request);
  std::optional<nimbrel::webui::AuthResponse> completeHeldTolvex(const std::string& host,
                                                                 const DemoTolvexRequest& request);

  // Control: pause freezes the clock and the devices, once for any number of calls; resume
  // thaws them. `reset` starts the reset worker ("demo-reset") unless one runs or the runtime
  // stopped. `stop` acts once: it thaws everything, joins the reset worker and the fleet.
  void pause();
  void resume();
  bool reset();
  void stop();
  // The tick thread's gate: returns at once unless paused, else when resumed or stopped.
  void waitWhilePaused();
  nlohmann::json statusJson();

 private:
  friend class DemoRuntimeTestAccess;

  static constexpr int64_t kNoEpoch = std::numeric_limits<int64_t>::min();

  void runReset();
  void freezeDevices(bool paused);
  void setStateFromPaused(bool paused);
  ResponderApp* findResponderLocked(const std::string& ip);

  // Members in the order of their construction; destruction runs the other way, so every
  // socket factory goes before the links and the hub its sockets are bound to, and the clock
  // goes last.
  std::unique_ptr<const nlohmann::json> sceneDocument;
  std::filesystem::path writableRoot;
  std::mutex stateLock;  // guards `state` and `failureMessage`
  State state = State::Starting;
  std::string failureMessage;
  std::atomic<bool> seeded{false};
  bool pausedBeforeReset = false;
  DemoClock clock;
  DemoNetworkHub hub;
  std::shared_ptr<DemoNetworkLinkManager> linkManager;       // shared with the server's runtime
  DemoNetworkLink* serverLink = nullptr;                     // inside the link manager
  std::vector<std::unique_ptr<DemoNetworkLink>> ownedLinks;  // devices, then generators
  std::unique_ptr<DemoUdpSocketFactory> serverSocketFactory;
  std::vector<DemoNetworkLink*> deviceLinks;  // index = the device's index in the scene
  std::shared_mutex fleetLock;                // guards the three fleet lists
  std::vector<std::unique_ptr<DemoUdpSocketFactory>> responderSocketFactories;
  std::vector<std::unique_ptr<ResponderApp>> responders;
  std::vector<std::thread> responderThreads;
  std::vector<DmxGeneratorRecord> generators;
  int64_t lastGeneratorTickMicros = 0;  // demo time of the last generator pass
  std::mutex resetThreadLock;           // guards `resetThread`; the worker never takes it
  std::thread resetThread;
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::mutex hooksLock;  // guards the two hooks; never held while one runs
  std::function<void()> resetCallback;
  std::atomic<int64_t> simulationEpochMicros{kNoEpoch};
  std::function<void()> networkRediscovery;
};

}  // namespace mx::demo
