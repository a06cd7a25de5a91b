#include "ResponderApp.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "SimulatedSensors.h"

namespace {

// The platform's required services, checked before any member is built.
ResponderConfig checkedConfig(ResponderConfig config, const ResponderPlatform& platform) {
  if (platform.networkLinkManager == nullptr) {
    throw std::invalid_argument("ResponderPlatform.networkLinkManager must not be null");
  }
  if (platform.udpFactory == nullptr) {
    throw std::invalid_argument("ResponderPlatform.udpFactory must not be null");
  }
  return config;
}

SocketBindingMode bindingModeFor(uint32_t socketMode) {
  return socketMode == 1 ? SocketBindingMode::Direct : SocketBindingMode::PerLink;
}

int64_t saturatingDeadline(int64_t now, uint32_t intervalMs) {
  const int64_t interval = int64_t(intervalMs) * 1'000'000;
  return now > std::numeric_limits<int64_t>::max() - interval ? std::numeric_limits<int64_t>::max()
                                                              : now + interval;
}

}  // namespace

ResponderApp::ResponderApp(ResponderConfig config, const ResponderPlatform& platform,
                           ResponderRunLoopTiming timing)
    : config_(checkedConfig(std::move(config), platform)),
      clock_(platform.clock != nullptr ? platform.clock : &ownClock_),
      startHttpListeners_(platform.startHttpListeners),
      networkLinkManager_(platform.networkLinkManager),
      networkLink_(platform.networkLink),
      udpFactory_(platform.udpFactory),
      socketMode_(platform.socketMode),
      tickHook_(platform.tickHook),
      scriptExecutor_(createScriptExecutor()),
      socketManager_(*udpFactory_, bindingModeFor(socketMode_)),
      rdmController_(rdmDevices_, *clock_),
      queuedMessages_(config_.queuedMessageDelays),
      wire_(config_.wire),
      platformSimulationStart_(platform.simulationStartMicros),
      timing_(std::move(timing)),
      runtimeState_(config_.artNetEnabled, config_.llrpEnabled, config_.tolvex.enabled,
                    config_.wire),
      runtimeApi_(
          runtimeState_, wire_,
          [this](ResponderRuntimeState::Protocol protocol) {
            return applyProtocolSwitch(protocol);
          },
          [this] { return protocolPortConflicts(); }) {
  if (!timing_.steadyNow) timing_.steadyNow = monotonicNanos;
}

ResponderApp::~ResponderApp() {
  requestStop();
  shutdown();
}

int ResponderApp::run() {
  deviceThreadRunning_.store(true);
  while (!stopRequested_.load()) {
    {
      std::unique_lock lock(runMutex_);
      while (!stopRequested_.load() && paused_.load()) wait(lock, std::nullopt);
    }
    if (stopRequested_.load()) break;
    tick();
    std::unique_lock lock(runMutex_);
    const int64_t deadline = saturatingDeadline(timing_.steadyNow(), config_.tickIntervalMs);
    while (!stopRequested_.load() && !paused_.load() && timing_.steadyNow() < deadline) {
      wait(lock, deadline);
    }
  }
  deviceThreadRunning_.store(false);
  shutdown();
  return 0;
}

void ResponderApp::wait(std::unique_lock<std::mutex>& lock, std::optional<int64_t> deadline) {
  if (timing_.wait) {
    timing_.wait(runCondition_, lock, deadline);
  } else if (deadline) {
    runCondition_.wait_until(
        lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*deadline)));
  } else {
    runCondition_.wait(lock);
  }
}

// The flags change under runMutex_: a change between the loop's check and its wait would
// otherwise be missed, and a paused device would never see its stop.
void ResponderApp::setPaused(bool paused) {
  {
    std::lock_guard lock(runMutex_);
    paused_.store(paused);
  }
  runCondition_.notify_all();
}

void ResponderApp::requestStop() {
  {
    std::lock_guard lock(runMutex_);
    stopRequested_.store(true);
  }
  runCondition_.notify_all();
}

void ResponderApp::postCommand(std::function<void()> command) {
  std::lock_guard lock(commandMutex_);
  commands_.push_back(std::move(command));
}

bool ResponderApp::runOnDeviceThread(const std::function<void()>& change) {
  if (!deviceThreadRunning_.load() || paused_.load()) {
    std::lock_guard tickLock(tickMutex_);
    std::lock_guard intake(*socketManager_.intakeLock(artnet::ARTNET_PORT));
    change();
    return true;
  }
  // The command runs under the hand-over's mutex, so the caller's `change` (and what it
  // refers to) outlives it: an abandoned hand-over is never run.
  struct Handover {
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    bool abandoned = false;
  };
  auto handover = std::make_shared<Handover>();
  postCommand([handover, &change] {
    std::lock_guard lock(handover->mutex);
    if (handover->abandoned) return;
    change();
    handover->ran = true;
    handover->done.notify_all();
  });
  std::unique_lock lock(handover->mutex);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!handover->ran) {
    if (stopRequested_.load() || std::chrono::steady_clock::now() >= giveUp) {
      handover->abandoned = true;
      return false;
    }
    handover->done.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

// Under the Art-Net port's intake lock: with real sockets the node's handlers run on the
// sockets' receive threads and read the same records the commands change.
void ResponderApp::drainCommands() {
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard lock(commandMutex_);
    commands.swap(commands_);
  }
  if (commands.empty()) return;
  const std::shared_ptr<IntakeLock> intake = socketManager_.intakeLock(artnet::ARTNET_PORT);
  std::lock_guard lock(*intake);
  for (std::function<void()>& command : commands) command();
}

void ResponderApp::tick() {
  if (stopRequested_.load() || paused_.load()) return;
  std::lock_guard tickLock(tickMutex_);
  drainCommands();
  if (tickHook_) tickHook_();
  if (artNetNode_) artNetNode_->tick();
  tickSignet();
  if (llrp_) {
    // Real sockets run the receive path on their own threads, under the port's intake lock.
    std::lock_guard intake(*socketManager_.intakeLock(OV::LLRP::LLRP_PORT));
    llrp_->refreshMulticastMemberships();
    llrp_->sendDueProbeReplies();
  }
  if (config_.rdmEnabled) {
    std::lock_guard lock(downstreamMutex_);
    const int64_t now = clock_->nowMicros();
    const int64_t elapsedMs = now < 0 || uint64_t(now) < simulationStart_
                                  ? 0
                                  : int64_t((uint64_t(now) - simulationStart_) / 1000);
    updateSimulatedSensors(rdmDevices_, config_.rdmDevice, elapsedMs);
    // The downstream devices were built from the ports' entries in this order, one each.
    size_t index = 0;
    for (const ResponderConfig::ArtNetPort& port : config_.artNet.ports) {
      for (const ResponderConfig::RdmDevice& entry : port.rdmDevices) {
        if (index < downstreamDevices_.size()) {
          updateSimulatedSensors(*downstreamDevices_[index]->devices, entry, elapsedMs);
        }
        ++index;
      }
    }
    rdmController_.removeTimeoutedDevices(now);
    for (const std::unique_ptr<DownstreamDevice>& device : downstreamDevices_) {
      device->controller->removeTimeoutedDevices(now);
    }
  }
  wire_.tick(uint64_t(clock_->nowMicros()));
}

void ResponderApp::shutdown() {
  if (shutDown_.exchange(true)) return;
  stopTolvexHttpServer();
  webUiServer_.reset();
  stopSignet();
  llrp_.reset();
  artNetNode_.reset();
  artNetDevices_.reset();
}

std::vector<RdmUid> ResponderApp::downstreamUids() {
  std::lock_guard lock(downstreamMutex_);
  std::vector<RdmUid> uids;
  for (const std::unique_ptr<DownstreamDevice>& device : downstreamDevices_) {
    uids.push_back(device->devices->localUid());
  }
  return uids;
}

std::vector<RdmUid> ResponderApp::mappedDownstreamUids() {
  std::lock_guard lock(downstreamMutex_);
  std::vector<RdmUid> uids;
  for (const auto& [uid, device] : downstreamByUid_) uids.push_back(uid);
  std::sort(uids.begin(), uids.end());
  return uids;
}
