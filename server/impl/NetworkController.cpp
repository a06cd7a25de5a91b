/*
 * Maintains the server's view of the network: device rows, RDM chains, ports, status and what is
 * saved of them. A refresh pulls engine state into the registry through the updater, derives
 * conflicts and ports from it, and stores a snapshot when confirmed devices appear. Rediscovery
 * empties the view so that later refreshes fill it again. View operations serialise on
 * networkOperationMutex_, while the status word has its own short lock. The tick lock is taken
 * inside networkOperationMutex_, so code holding the tick lock must not wait for that mutex.
 */
#include "NetworkController.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "ActivityLogRepository.h"
#include "ArtNetRemoteDeviceManager.h"
#include "BoundedJson.h"
#include "DeviceActivityLogger.h"
#include "DevicePortResolver.h"
#include "DeviceRepository.h"
#include "DiscoverNetworkInterfaces.h"
#include "Keldra.h"
#include "MacAddressResolver.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "PortConflictRegistry.h"
#include "ProtocolErrorRegistry.h"
#include "RdmChainResolver.h"
#include "ServerStateRepository.h"
#include "SocketProblemCallbacks.h"
#include "StringFunctions.h"
#include "TimeText.h"
#include "UIDeviceFactory.h"
#include "UIDeviceJson.h"
#include "UINetworkUpdater.h"
#include "UnifiedDeviceManager.h"

using org::openapitools::server::model::HostNetworkInterface;
using org::openapitools::server::model::RdmDeviceChain;

// Gives the text handed to the repository with each save. The switch has no default, so compilers
// that check enum switches can point out a reason added without a text.
const char* serverStateSaveReasonText(ServerStateSaveReason reason) {
  switch (reason) {
    case ServerStateSaveReason::AutoSave:
      return "AUTO_SAVE";
    case ServerStateSaveReason::Crash:
      return "CRASH";
    case ServerStateSaveReason::NewDevices:
      return "NEW_DEVICES";
    case ServerStateSaveReason::UpdatedRdmChain:
      return "UPDATED_RDM_CHAIN";
    case ServerStateSaveReason::User:
      return "USER";
    case ServerStateSaveReason::ActivityLogAdded:
      return "ACTIVITY_LOG_ADDED";
    case ServerStateSaveReason::None:
      return "NONE";
  }
  // Reached only by a value outside the listed enumerators, such as a cast integer.
  return "UNKNOWN";
}

// Builds the object graph from the bottom up: the registry is seeded first, then the helpers that
// refer to it are made, then the controller takes ownership of them all. The socket callbacks come
// last because they point into the finished controller.
std::shared_ptr<NetworkController> NetworkController::createProduction(
    INetworkManagers& networkManagers, const std::optional<ServerState>& snapshot,
    CanonicalIdResolver canonicalIdResolver) {
  Keldra& store = Keldra::instance();
  auto stableIds = std::make_shared<StableIdMap>();
  auto registry = std::make_unique<UIDeviceRegistry>();
  std::vector<StoredDevice> stored;
  DeviceRepository devices(store);
  // When loading fails nothing is seeded, and the controller starts with only its own row.
  if (devices.loadDevices(OVLogging::LogSession::instance().activeRigId(), stored)) {
    seedStoredDevices(*registry, *stableIds, stored);
  }

  Dependencies d;
  auto activityRepository = std::make_unique<ActivityLogRepository>(store);
  auto logger = std::make_unique<DeviceActivityLogger>(*activityRepository);
  // The helpers keep referring to the registry and logger after those move into the dependencies
  // below. Moving a unique_ptr changes its owner, not the object's address, so the references stay
  // valid.
  auto chains = std::make_unique<RdmChainResolver>(*registry, *logger);
  d.portResolver = std::make_unique<DevicePortResolver>(networkManagers, *registry, *chains);
  d.networkUpdater =
      std::make_unique<UINetworkUpdater>(networkManagers, *registry, *logger, kControllerDeviceId,
                                         stableIds, std::move(canonicalIdResolver));
  d.chainResolver = std::move(chains);
  d.activityLogger = std::move(logger);
  d.activityLogRepository = std::move(activityRepository);
  d.deviceRegistry = std::move(registry);
  d.serverStateRepository = std::make_unique<ServerStateRepository>(store);
  d.stableIdMap = stableIds;
  auto controller = std::make_shared<NetworkController>(networkManagers, snapshot, std::move(d));

  // Aliases of the controller: a socket that outlives it reports into nothing.
  const SocketProblemCallbacks callbacks = SocketProblemCallbacks::intoRegistries(
      std::shared_ptr<IProtocolErrorRegistry>(controller, &controller->protocolErrorRegistry()),
      std::shared_ptr<IPortConflictRegistry>(controller, &controller->portConflictRegistry()));
  networkManagers.setBindFailureCallback(callbacks.bindFailure);
  networkManagers.setBindRecoveredCallback(callbacks.bindRecovered);
  networkManagers.setPortSharedCallback(callbacks.portShared);
  return controller;
}

static_assert(DeviceRepository::kStoredDeviceCapacity == UIDeviceRegistry::kKnownCapacity,
              "the store keeps as many devices as the view holds");

void NetworkController::seedStoredDevices(UIDeviceRegistry& registry, StableIdMap& stableIds,
                                          const std::vector<StoredDevice>& stored) {
  // A store filled before the bound existed keeps its rows; the view remembers as many as it
  // holds besides the controller's own row, the most recently stored.
  constexpr size_t kRoom = UIDeviceRegistry::kKnownCapacity - 1;
  // Counts the rows to drop from the front of the list. With room for 3 and 5 stored, 2 are
  // skipped and the last 3 are seeded. The test before the subtraction keeps the unsigned result
  // from wrapping when fewer are stored.
  const size_t skipped = stored.size() > kRoom ? stored.size() - kRoom : 0;
  if (skipped != 0) {
    OVLOG(3)
        .metadata("stored", static_cast<unsigned long>(stored.size()))
        .metadata("skipped", static_cast<unsigned long>(skipped))
        .message("More stored devices than the network view holds; the oldest are not shown");
  }
  for (const StoredDevice& entry : std::span(stored).subspan(std::min(skipped, stored.size()))) {
    std::shared_ptr<UIDevice> row;
    // One unreadable row is logged and passed over, so it cannot keep the others from loading.
    try {
      row = std::make_shared<UIDevice>(uiDeviceFromJson(mx::parseJson(entry.json)));
    } catch (const std::exception& error) {
      OVLOG(3).deviceId(entry.id).error(error.what()).message("Stored device is not readable");
      continue;
    }
    // A row without an id cannot be looked up, and the controller's own row is made fresh by
    // addControllerDevice.
    if (row->getId().empty() || row->getId() == kControllerDeviceId) continue;
    // Keys are stored in lower case because deviceByAlternateId lowers its argument before the
    // lookup. A row without a stable key is still seeded, just not reachable that way.
    if (const std::optional<std::string> key = stableDeviceKey(*row)) {
      stableIds.emplace(StringFunctions::toLower(*key), row->getId());
    }
    // Must come last, since the move leaves row empty and the key step above still reads it.
    registry.seedKnownDevice(std::move(row));
  }
}

// Takes over the injected parts, adds the controller's own row, completes the stable key map and
// restores the chains. The clock and the rig id source are optional and have fallbacks; the other
// dependencies are required. networkManagers is not owned and must outlive this object.
NetworkController::NetworkController(INetworkManagers& networkManagers,
                                     const std::optional<ServerState>& snapshot,
                                     Dependencies&& dependencies)
    : deviceRegistry_(std::move(dependencies.deviceRegistry)),
      activityLogRepository_(std::move(dependencies.activityLogRepository)),
      activityLogger_(std::move(dependencies.activityLogger)),
      networkUpdater_(std::move(dependencies.networkUpdater)),
      portResolver_(std::move(dependencies.portResolver)),
      chainResolver_(std::move(dependencies.chainResolver)),
      serverStateRepository_(std::move(dependencies.serverStateRepository)),
      protocolErrorRegistry_(std::make_unique<ProtocolErrorRegistry>()),
      portConflictRegistry_(std::make_unique<PortConflictRegistry>()),
      networkManagers_(networkManagers),
      stableIdMap_(std::move(dependencies.stableIdMap)),
      monotonic_(dependencies.monotonic ? std::move(dependencies.monotonic)
                                        : MonotonicNanos(monotonicNanos)),
      activeRigId_(std::move(dependencies.activeRigId)) {
  // Checked before the first use: addControllerDevice already needs the registry and the updater.
  if (!deviceRegistry_ || !activityLogRepository_ || !activityLogger_ || !networkUpdater_ ||
      !portResolver_ || !chainResolver_ || !serverStateRepository_ || !stableIdMap_) {
    throw std::invalid_argument("NetworkController requires fully injected dependencies");
  }
  addControllerDevice();
  for (const UIDevice& missing : deviceRegistry_->missingDevices()) {
    const std::optional<std::string> key = stableDeviceKey(missing);
    if (key) stableIdMap_->emplace(StringFunctions::toLower(*key), missing.getId());
  }
  if (snapshot) chainResolver_->restoreFromState(snapshot->universeMap);
  // Sets the baseline for refreshNetwork, so rows already confirmed now do not count as newly
  // confirmed at the first refresh.
  confirmedRows_ = confirmedRowCount();
  publishDeviceCount();
}

// Adds 1 for each confirmed row and 0 for null or unconfirmed ones. It reads the registry, so
// outside the constructor the caller holds networkOperationMutex_.
size_t NetworkController::confirmedRowCount() const {
  size_t confirmed = 0;
  for (const auto& row : deviceRegistry_->allDevices()) confirmed += row && row->confirmed;
  return confirmed;
}

NetworkController::~NetworkController() = default;

// Asked anew at each save, so the state goes to the rig that is active then. Without an injected
// source the log session supplies the id.
std::string NetworkController::activeRigId() const {
  return activeRigId_ ? activeRigId_() : OVLogging::LogSession::instance().activeRigId();
}

// Keeps a copy of the row count that printStatus can read without the operation lock. Call it
// after rows were added or removed, or the printed count goes stale.
void NetworkController::publishDeviceCount() {
  publishedDeviceCount_.store(deviceRegistry_->allDevices().size());
}

// Used at construction and again after rediscovery has cleared the registry, which removes the
// controller's row as well.
void NetworkController::addControllerDevice() {
  controllerDevice_ = UIDeviceFactory::createControllerDevice(controllerDeviceId_);
  if (!deviceRegistry_->hasDevice(controllerDeviceId_))
    deviceRegistry_->addDevice(controllerDevice_);
  setDeviceSeenAt(controllerDevice_, networkUpdater_->lastUpdateStartTime());
}

// Uses the status lock only, so callers can see RESETTING while rediscoverNetwork still holds
// networkOperationMutex_.
int32_t NetworkController::state() {
  std::lock_guard lock(statusMutex_);
  return serverStatus_;
}

void NetworkController::setStatus(int32_t status) {
  std::lock_guard lock(statusMutex_);
  serverStatus_ = status;
}

void NetworkController::setServerStatus(int32_t status) { setStatus(status); }

std::vector<UIDevice> NetworkController::devices() {
  std::lock_guard lock(networkOperationMutex_);
  std::vector<UIDevice> copies;
  for (const auto& row : deviceRegistry_->allDevices()) {
    if (row) copies.push_back(*row);
  }
  return copies;
}

std::vector<UIDevice> NetworkController::snapshot() {
  std::lock_guard lock(networkOperationMutex_);
  return deviceRegistry_->missingDevices();
}

// Returns null for an id the registry does not know.
std::shared_ptr<UIDevice> NetworkController::device(const std::string& id) {
  std::lock_guard lock(networkOperationMutex_);
  return deviceRegistry_->getDevice(id).value_or(nullptr);
}

// Looks up in two steps, from lowered key to id and from id to row. A key can still be mapped
// while its row is gone, so null may come from either step.
std::shared_ptr<UIDevice> NetworkController::deviceByAlternateId(const std::string& key) {
  std::lock_guard lock(networkOperationMutex_);
  const auto it = stableIdMap_->find(StringFunctions::toLower(key));
  if (it == stableIdMap_->end()) return nullptr;
  return deviceRegistry_->getDevice(it->second).value_or(nullptr);
}

void NetworkController::removeDevice(const std::string& id) {
  std::lock_guard lock(networkOperationMutex_);
  deviceRegistry_->removeDevice(id);
  publishDeviceCount();
}

void NetworkController::setConnectionStatus(const std::string& id, DisconnectMode mode) {
  std::lock_guard lock(networkOperationMutex_);
  deviceRegistry_->markDisconnected(id, mode);
}

std::vector<HostNetworkInterface> NetworkController::discoverNetworkInterfaces() {
  // The leading colons select the free function; without them the name would find this method and
  // recurse.
  std::vector<HostNetworkInterface> interfaces = ::discoverNetworkInterfaces();
  const std::map<std::string, size_t> found = networkUpdater_->devicesFoundByLink();
  for (HostNetworkInterface& entry : interfaces) {
    const auto count = found.find(entry.getName());
    // An interface that no device was found through gets 0 instead of being left without a count.
    entry.setDevicesFound(count == found.end() ? 0.0 : double(count->second));
  }
  return interfaces;
}

void NetworkController::refreshNetworkInterfaces() {
  // The host is queried before the lock is taken, so a slow query does not hold up the other view
  // operations.
  std::vector<HostNetworkInterface> interfaces = ::discoverNetworkInterfaces();
  std::lock_guard lock(networkOperationMutex_);
  networkInterfaces_ = std::move(interfaces);
}

std::vector<HostNetworkInterface> NetworkController::networkInterfaces() const {
  std::lock_guard lock(const_cast<std::mutex&>(networkOperationMutex_));
  return networkInterfaces_;
}

// Logs only stages that reach kStageSlowNanos. The duration is cut to whole milliseconds:
// 2,345,678,901 ns is logged as 2345.
void NetworkController::timeStage(const char* stage, int64_t start) {
  const int64_t elapsed = monotonic_() - start;
  if (elapsed < kStageSlowNanos) return;
  OVLOG(3)
      .metadata("stage", stage)
      .metadata("durationMs", static_cast<long long>(elapsed / 1'000'000))
      .message("network-refresh: stage was slow");
}

void NetworkController::refreshNetwork() {
  // Read before locking, so that the first stage measures the wait for the mutex.
  int64_t start = monotonic_();
  std::lock_guard lock(networkOperationMutex_);
  timeStage("acquireNetworkOperationLock", start);

  // Cleared before the update, so that changedIds afterwards holds this cycle's ids and none from
  // an earlier refresh.
  deviceRegistry_->clearChangedIds();
  start = monotonic_();
  networkUpdater_->update();
  timeStage("processUnifiedDevices", start);
  setDeviceSeenAt(controllerDevice_, networkUpdater_->lastUpdateStartTime());

  // Runs outside the timed stages; start is read again after it, so waiting for the tick lock here
  // is not charged to the port stage.
  updateRdmUidConflicts();
  start = monotonic_();
  portResolver_->updateControllerPorts(controllerDevice_);
  timeStage("updateControllerPorts", start);
  start = monotonic_();
  portResolver_->updateDevicesPorts();
  timeStage("updateDevicesPorts", start);
  publishDeviceCount();

  const std::vector<std::string> changed = deviceRegistry_->changedIds();
  const size_t missing = deviceRegistry_->missingDevices().size();
  const size_t confirmed = confirmedRowCount();
  // The count alone misses an exchange: with 5 confirmed rows, one leaving and a new one arriving
  // still gives 5. The loop over the changed ids catches that case, while the count catches an
  // older row that has just been confirmed.
  bool newlyConfirmed = confirmed > confirmedRows_;
  for (const std::string& id : changed) {
    const auto row = deviceRegistry_->getDevice(id);
    newlyConfirmed = newlyConfirmed || (row && *row && (*row)->confirmed);
  }
  confirmedRows_ = confirmed;
  if (!changed.empty() || missing != 0) {
    OVLOG(2).message(fmt::format("Refresh complete: {} devices ({} new), {} disconnected",
                                 int32_t(deviceRegistry_->deviceCount()), int32_t(changed.size()),
                                 int32_t(missing)));
  }
  // Only confirmed rows are stored: new unconfirmed ones give nothing to save.
  if (!newlyConfirmed && !newDevicesSavePending_) return;
  // At most one snapshot per gap; devices found inside it are written by the first refresh
  // after it, so a crash soon after cannot lose them.
  const int64_t now = monotonic_();
  // A value of 0 means nothing was saved yet, so the first find is stored at once. With a gap of
  // 60 s and a save at 100 s, a device found at 130 s only sets the flag; the first refresh from
  // 160 s on saves, even if it finds nothing new.
  if (lastNewDevicesSave_ != 0 && now - lastNewDevicesSave_ < kNewDevicesSaveGapNanos) {
    newDevicesSavePending_ = true;
    return;
  }
  lastNewDevicesSave_ = now;
  newDevicesSavePending_ = false;
  // The Locked variant is required here: the mutex is already held and is not recursive, so
  // saveServerState would block on itself.
  saveServerStateLocked(ServerStateSaveReason::NewDevices);
}

// Rebuilds the set of conflicting UIDs on each refresh and compares it with the previous one. If A
// and B conflicted before and B and C do now, B and C are recorded and A is cleared.
void NetworkController::updateRdmUidConflicts() {
  std::map<RdmUid, std::set<IPv4>> conflicts;
  {
    // Like the update cycle: the tick lock keeps the engines' tables in place while read.
    TickLock tickLock = networkManagers_.lockTick();
    networkManagers_.artNetRemoteDeviceManager().forEachTodEntry(
        [&](const RdmUid& uid, const ArtNetTodEntry& route) {
          // A set of gateway addresses, so several advertisers behind one gateway count once. Only
          // a second, different gateway makes a conflict.
          std::set<IPv4> gateways;
          for (const ArtNetTodAdvertiser& advertiser : route.advertisers)
            gateways.insert(advertiser.key.gateway);
          if (gateways.size() > 1) conflicts.emplace(uid, std::move(gateways));
          return true;
        });
  }
  // The tick lock is released by now; formatting and recording work on the copied addresses and do
  // not hold up a tick.
  std::vector<std::string> ids;
  const std::string now = formatIso8601Utc(std::chrono::system_clock::now());
  for (const auto& [uid, gateways] : conflicts) {
    std::vector<std::string> addresses;
    for (const IPv4 gateway : gateways) addresses.push_back(StringFunctions::ipv4ToString(gateway));
    const std::string uidText = StringFunctions::rdmUidToString(uid);
    ids.push_back("rdm-uid:" + uidText);
    protocolErrorRegistry_->recordError(
        {ids.back(), "rdm",
         fmt::format("RDM UID {} is reported by more than one Art-Net node: {}", uidText,
                     StringFunctions::joinStrings(addresses, ", ")),
         now});
  }
  // Only ids this method recorded last time are considered, so protocol errors from other sources
  // are left alone.
  for (const std::string& id : rdmUidConflictIds_)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) protocolErrorRegistry_->clearError(id);
  rdmUidConflictIds_ = std::move(ids);
}

// Empties the engines' tables and the view, then lets monitoring run again. The operation lock is
// held throughout, so no refresh can see a half-cleared view. On an exception the earlier status
// returns and the error goes on to the caller; rows already cleared are not restored.
void NetworkController::rediscoverNetwork() {
  std::lock_guard lock(networkOperationMutex_);
  OVLOG(2)
      .event("api.network.rediscover")
      .status(0)
      .message("Starting network rediscovery - clearing all device containers");
  int32_t found = kServerStarting;
  {
    // Reads the old status and sets the new one under a single lock, so a change made in between
    // cannot be lost.
    std::lock_guard status(statusMutex_);
    found = serverStatus_;
    serverStatus_ = kServerResetting;
  }
  // A failing step must not leave communication paused and the status at RESETTING.
  bool paused = true;
  try {
    // Must precede lockTick below, because this call takes the controller mutex itself.
    networkManagers_.suspendTickMonitoring();
    MacAddressResolver::instance().clear();
    networkManagers_.clearRdmPolling();
    {
      // Engine tables, rows and chains are cleared under one tick lock, so no tick runs between
      // the steps.
      TickLock tick = networkManagers_.lockTick();
      networkManagers_.unifiedDeviceManager().clearAllDevices();
      deviceRegistry_->clear();
      chainResolver_->clear();
    }
    addControllerDevice();
    publishDeviceCount();
    // Set before the call, so that a resume that throws is not tried a second time in the handler.
    paused = false;
    networkManagers_.resumeTickMonitoring();
  } catch (...) {
    if (paused) {
      // A second failure is swallowed here so that the rethrow below still delivers the first one.
      try {
        networkManagers_.resumeTickMonitoring();
      } catch (...) {
      }
    }
    setStatus(found);
    // The registry may already have been cleared when the step failed, so the count is published
    // here as well.
    publishDeviceCount();
    throw;
  }
  // Success ends in RUNNING whatever the status was before, even IDLE.
  setStatus(kServerRunning);
  OVLOG(2).event("api.network.rediscover").status(1).message("Network rediscovery complete");
}

void NetworkController::reorderDevices(const std::vector<RdmDeviceChain>& chains,
                                       const std::string& requestId) {
  std::lock_guard lock(networkOperationMutex_);
  // Saved only when the resolver returns true.
  if (chainResolver_->reorderDevices(chains, requestId)) {
    saveServerStateLocked(ServerStateSaveReason::User);
  }
}

void NetworkController::saveServerState(ServerStateSaveReason reason) {
  std::lock_guard lock(networkOperationMutex_);
  saveServerStateLocked(reason);
}

// Reads the registry, chains and updater together, so the caller holds networkOperationMutex_ to
// get one consistent state.
ServerState NetworkController::buildServerState() {
  ServerState state;
  // A stored device is one the view confirmed; forged datagrams never reach the store.
  for (const auto& row : deviceRegistry_->allDevices()) {
    if (row && row->confirmed) state.devices.push_back({row->getId(), uiDeviceToJson(*row).dump()});
  }
  state.universeMap = chainResolver_->universeMap();
  state.lastUpdateTimestamp = networkUpdater_->lastUpdateEndTime();
  return state;
}

// The caller holds networkOperationMutex_. A failed save is logged and not reported back, so
// callers carry on as after a successful one.
void NetworkController::saveServerStateLocked(ServerStateSaveReason reason) {
  const ServerState state = buildServerState();
  if (!serverStateRepository_->saveServerState(activeRigId(), state,
                                               serverStateSaveReasonText(reason))) {
    OVLOG(4).message("Failed to save server state");
  }
}

// Uses the published count instead of the registry, so it does not wait for a running refresh.
void NetworkController::printStatus() {
  OVLOG(1)
      .metadata("deviceCount", static_cast<long long>(publishedDeviceCount_.load()))
      .message("NetworkController status");
}
