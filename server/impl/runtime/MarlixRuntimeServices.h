#pragma once

// One generation of the runtime: every object that talks to the lighting network, its tick
// thread and the lock the stand-by proxies hold while they use it. Built by the runtime
// factory, owned by the host, never reused: a stop cleans it up and the next start builds a
// new one.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class DmxUniverseMonitor;
class IDeviceController;
class INetworkController;
class INetworkManagers;
class OVController;
class OVX86NetworkLinkManager;

struct MarlixRuntimeServices {
  MarlixRuntimeServices();
  // Cleans up when that has not happened yet; a tick thread that still runs then ends the
  // process, since it may not be abandoned.
  ~MarlixRuntimeServices();
  MarlixRuntimeServices(const MarlixRuntimeServices&) = delete;
  MarlixRuntimeServices& operator=(const MarlixRuntimeServices&) = delete;

  std::shared_ptr<OVX86NetworkLinkManager> networkLinkManager;
  std::unique_ptr<OVController> controller;
  std::shared_ptr<INetworkManagers> networkManagers;
  std::shared_ptr<INetworkController> networkController;
  std::shared_ptr<IDeviceController> deviceController;
  std::shared_ptr<DmxUniverseMonitor> dmxUniverseMonitor;
  std::function<void()> shutdownCommands;
  // Writes the device view's server state (reason USER) when a rig is active; holds no
  // reference of its own on the network controller.
  std::function<void()> saveServerState;
  // Hands the network API empty registries, so nothing it keeps outlives the network
  // controller.
  std::function<void()> releaseRegistries;
  // The active rig; empty: the process log session's.
  std::function<std::string()> activeRigId;
  std::vector<std::shared_ptr<void>> ownedObjects;

  std::atomic<bool> tickRunning{false};
  std::mutex tickMutex;
  std::condition_variable tickWake;
  std::thread tickThread;

  std::shared_mutex accessLock;
  std::atomic<bool> shutdownStarted{false};

  // The fixed sequence of named clean-up steps; runs once, later calls return at once. A
  // failing step is logged and the next one runs.
  void shutdown();

  // Ends the tick loop and joins its thread (the first clean-up steps, for a factory that
  // gives the record up half built).
  void stopTickThread();

  // True on a thread that runs a tick loop; a stop from there would join the thread itself.
  static bool onTickThread();
  // Marks the calling thread as a tick thread for the marker's life.
  class TickThreadMarker {
   public:
    TickThreadMarker();
    ~TickThreadMarker();
    TickThreadMarker(const TickThreadMarker&) = delete;
    TickThreadMarker& operator=(const TickThreadMarker&) = delete;
  };
};
