#pragma once

// The demo server's simulated rig: the demo clock, the in-process network with the venue's
// link conditions, the server's one simulated link and socket factory, one link per venue
// device, the DMX generators, and (once the fleet runs) one simulated device per venue device
// with its thread. The constructor builds the whole network half before any part of the
// server exists and starts no thread.
//
// Threads: the tick thread owns the generators (`tickDmxGenerators`); `paused` and
// `simulationEpochMicros` are atomics because the HTTP thread and the seed write them while
// the tick thread reads them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DemoClock.h"
#include "DemoNetworkHub.h"
#include "DemoNetworkLink.h"
#include "DemoNetworkLinkManager.h"
#include "DemoUdpSocketFactory.h"
#include "DmxGenerator.h"
#include "MonotonicClock.h"

class NetworkController;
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

 private:
  friend class DemoRuntimeTestAccess;

  static constexpr int64_t kNoEpoch = std::numeric_limits<int64_t>::min();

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
  std::unique_ptr<DemoNetworkLinkManager> linkManager;       // until handed to the server
  DemoNetworkLinkManager* linkManagerView = nullptr;         // kept after the hand-over
  DemoNetworkLink* serverLink = nullptr;                     // inside the link manager
  std::vector<std::unique_ptr<DemoNetworkLink>> ownedLinks;  // devices, then generators
  std::unique_ptr<DemoUdpSocketFactory> serverSocketFactory;
  std::vector<DemoNetworkLink*> deviceLinks;  // index = the device's index in the scene
  std::vector<std::unique_ptr<DemoUdpSocketFactory>> responderSocketFactories;
  // Shared, so that a caller of a device lookup keeps its device while a reset replaces the
  // fleet.
  std::vector<std::shared_ptr<ResponderApp>> responders;
  std::vector<std::thread> responderThreads;
  std::vector<DmxGeneratorRecord> generators;
  int64_t lastGeneratorTickMicros = 0;  // demo time of the last generator pass
  std::thread resetThread;
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::function<void()> resetCallback;
  std::atomic<int64_t> simulationEpochMicros{kNoEpoch};
  NetworkController* networkController = nullptr;
};

}  // namespace mx::demo
