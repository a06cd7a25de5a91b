#include "MarlixRuntimeServices.h"

#include <cstdlib>
#include <exception>

#include "DmxUniverseMonitor.h"
#include "IDeviceController.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "OVController.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"

namespace {

thread_local bool tickThreadHere = false;

template <class Action>
void runCleanupStep(const char* name, Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    OVLOG(4).metadata("step", name).error(e.what()).message("Marlix runtime cleanup step failed");
  } catch (...) {
    OVLOG(4).metadata("step", name).message("Marlix runtime cleanup step failed");
  }
}

}  // namespace

MarlixRuntimeServices::MarlixRuntimeServices() = default;

MarlixRuntimeServices::~MarlixRuntimeServices() {
  shutdown();
  if (tickThread.joinable()) {
    OVLOG(5).message("Marlix runtime released while its tick thread runs");
    std::abort();
  }
}

bool MarlixRuntimeServices::onTickThread() { return tickThreadHere; }

MarlixRuntimeServices::TickThreadMarker::TickThreadMarker() { tickThreadHere = true; }
MarlixRuntimeServices::TickThreadMarker::~TickThreadMarker() { tickThreadHere = false; }

void MarlixRuntimeServices::stopTickThread() {
  runCleanupStep("tickLoop.stop", [this] {
    {
      // Under the waiter's mutex: a tick thread between its look at the flag and its wait
      // would otherwise miss the wake and sleep out its interval.
      std::lock_guard lock(tickMutex);
      tickRunning.store(false);
    }
    tickWake.notify_all();
  });
  runCleanupStep("tickThread.join", [this] {
    if (tickThread.joinable()) tickThread.join();
  });
}

void MarlixRuntimeServices::shutdown() {
  if (shutdownStarted.exchange(true)) return;

  runCleanupStep("dmxUniverseMonitor.stop", [this] {
    if (dmxUniverseMonitor) dmxUniverseMonitor->stop();
  });
  stopTickThread();

  // Waits for every proxy call in progress; later ones see shutdownStarted and back off.
  std::unique_lock exclusive(accessLock);

  runCleanupStep("networkManagers.clearDiscoveryWindowFinishedCallback", [this] {
    if (networkManagers) networkManagers->setDiscoveryWindowFinishedCallback({});
  });
  runCleanupStep("networkManagers.stopDiscoveryWindow", [this] {
    if (networkManagers) networkManagers->stopDiscoveryWindow();
  });
  runCleanupStep("networkManagers.clearPollers", [this] {
    if (networkManagers) networkManagers->clearRdmPolling();
  });
  runCleanupStep("deviceController.clearFirmwareUpdateSessionChangedCallback", [this] {
    if (deviceController) deviceController->clearFirmwareUpdateSessionChangedCallback();
  });
  runCleanupStep("commands.shutdown", [this] {
    if (shutdownCommands) shutdownCommands();
  });
  runCleanupStep("dmxUniverseMonitor.reset", [this] { dmxUniverseMonitor.reset(); });
  runCleanupStep("networkController.saveServerState", [this] {
    if (!networkController || !saveServerState) return;
    const std::string rig =
        activeRigId ? activeRigId() : OVLogging::LogSession::instance().activeRigId();
    if (!rig.empty()) saveServerState();
  });
  runCleanupStep("networkController.reset", [this] {
    if (releaseRegistries) releaseRegistries();
    networkController.reset();
  });
  runCleanupStep("networkManagers.reset", [this] { networkManagers.reset(); });
  runCleanupStep("controller.reset", [this] { controller.reset(); });
  runCleanupStep("deviceController.reset", [this] { deviceController.reset(); });
  runCleanupStep("shutdownCommands.reset", [this] { shutdownCommands = nullptr; });
  runCleanupStep("ownedObjects.clear", [this] {
    // Released last first, the pipeline's users before what they use.
    while (!ownedObjects.empty()) ownedObjects.pop_back();
  });
  runCleanupStep("networkLinkManager.reset", [this] { networkLinkManager.reset(); });
}
