#pragma once

// The device view of one runtime generation: owns the registry of rows and every component
// that builds them from the unified graph, runs the view refresh and the rediscovery, keeps
// the server status word and writes the server-state snapshot.
//
// Locks: the network operation lock (plain, never taken twice by one thread) serialises every
// view operation; inside it come the tick lock, the Tolvex lock and the unified manager's
// mutex. The status mutex is taken alone or inside the network operation lock, nothing under
// it. printStatus (tick thread) takes neither: it reads a count the view operations publish.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "IActivityLogRepository.h"
#include "IDeviceActivityLogger.h"
#include "IDevicePortResolver.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "IPortConflictRegistry.h"
#include "IProtocolErrorRegistry.h"
#include "IRdmChainResolver.h"
#include "IServerStateRepository.h"
#include "IUINetworkUpdater.h"
#include "MonotonicClock.h"
#include "ServerState.h"
#include "UIDeviceRegistry.h"

enum class ServerStateSaveReason : int32_t {
  AutoSave = 0,
  Crash = 1,
  NewDevices = 2,
  UpdatedRdmChain = 3,
  User = 4,
  ActivityLogAdded = 5,
  None = 6,
};

// "AUTO_SAVE" ... "NONE"; "UNKNOWN" for any other value.
const char* serverStateSaveReasonText(ServerStateSaveReason reason);

class NetworkController : public INetworkController {
 public:
  using StableIdMap = std::unordered_map<std::string, std::string>;
  using CanonicalIdResolver = std::function<std::optional<std::string>(const std::string&)>;

  static constexpr const char* kControllerDeviceId = "controller";
  static constexpr int64_t kStageSlowNanos = 250'000'000;
  static constexpr int64_t kNewDevicesSaveGapNanos = 5'000'000'000;

  struct Dependencies {
    std::unique_ptr<IDeviceRegistry> deviceRegistry;
    std::unique_ptr<IActivityLogRepository> activityLogRepository;
    std::unique_ptr<IDeviceActivityLogger> activityLogger;
    std::unique_ptr<IUINetworkUpdater> networkUpdater;
    std::unique_ptr<IDevicePortResolver> portResolver;
    std::unique_ptr<IRdmChainResolver> chainResolver;
    std::unique_ptr<IServerStateRepository> serverStateRepository;
    std::shared_ptr<StableIdMap> stableIdMap;
    // Stage timer and snapshot gap; empty: the steady clock.
    MonotonicNanos monotonic;
    // The active rig; empty: the process log session's.
    std::function<std::string()> activeRigId;
  };

  // The server's controller over the process store, seeded with the active rig's stored rows;
  // installs the socket layer's callbacks on the network managers, each holding a weak
  // reference that does nothing once the controller is gone.
  static std::shared_ptr<NetworkController> createProduction(
      INetworkManagers& networkManagers, const std::optional<ServerState>& snapshot,
      CanonicalIdResolver canonicalIdResolver);

  // Remembers the stored rows as known and absent and maps their stable keys (lower case; the
  // first row with a key keeps it). Rows without an id, the controller's own and unreadable
  // ones are skipped.
  static void seedStoredDevices(UIDeviceRegistry& registry, StableIdMap& stableIds,
                                const std::vector<StoredDevice>& stored);

  // Throws std::invalid_argument when a component is missing.
  NetworkController(INetworkManagers& networkManagers, const std::optional<ServerState>& snapshot,
                    Dependencies&& dependencies);
  ~NetworkController() override;
  NetworkController(const NetworkController&) = delete;
  NetworkController& operator=(const NetworkController&) = delete;

  int32_t state() override;
  std::vector<UIDevice> devices() override;
  std::vector<UIDevice> snapshot() override;
  std::shared_ptr<UIDevice> device(const std::string& id) override;
  std::shared_ptr<UIDevice> deviceByAlternateId(const std::string& key) override;
  void removeDevice(const std::string& id) override;
  void setConnectionStatus(const std::string& id, DisconnectMode mode) override;
  std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces()
      override;
  void refreshNetwork() override;
  void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                      const std::string& requestId) override;
  void rediscoverNetwork() override;
  IDeviceActivityLogger& activityLogger() override { return *activityLogger_; }

  void saveServerState(ServerStateSaveReason reason);
  // One debug record with the row count of the last view operation; takes no lock.
  void printStatus();
  void setServerStatus(int32_t status);
  void refreshNetworkInterfaces();
  std::vector<org::openapitools::server::model::HostNetworkInterface> networkInterfaces() const;
  // Under the network operation lock, or before other threads reach the controller.
  void addControllerDevice();
  ServerState buildServerState();

  IDeviceRegistry& deviceRegistry() { return *deviceRegistry_; }
  IUINetworkUpdater& networkUpdater() { return *networkUpdater_; }
  IProtocolErrorRegistry& protocolErrorRegistry() { return *protocolErrorRegistry_; }
  IPortConflictRegistry& portConflictRegistry() { return *portConflictRegistry_; }

 private:
  void saveServerStateLocked(ServerStateSaveReason reason);
  void setStatus(int32_t status);
  void timeStage(const char* stage, int64_t start);
  void publishDeviceCount();
  std::string activeRigId() const;
  // One protocol error per RDM UID that more than one Art-Net node lists in its table of
  // devices (two devices with one UID, or one device reached twice): shown, not merged.
  void updateRdmUidConflicts();
  // Rows the store may hold: those confirmed, present or missing.
  size_t confirmedRowCount() const;

  std::unique_ptr<IDeviceRegistry> deviceRegistry_;
  std::unique_ptr<IActivityLogRepository> activityLogRepository_;
  std::unique_ptr<IDeviceActivityLogger> activityLogger_;
  std::unique_ptr<IUINetworkUpdater> networkUpdater_;
  std::unique_ptr<IDevicePortResolver> portResolver_;
  std::unique_ptr<IRdmChainResolver> chainResolver_;
  std::unique_ptr<IServerStateRepository> serverStateRepository_;
  std::unique_ptr<IProtocolErrorRegistry> protocolErrorRegistry_;
  std::unique_ptr<IPortConflictRegistry> portConflictRegistry_;
  INetworkManagers& networkManagers_;
  const std::string controllerDeviceId_ = kControllerDeviceId;
  int32_t serverStatus_ = kServerStarting;
  std::mutex statusMutex_;
  std::shared_ptr<UIDevice> controllerDevice_;
  std::vector<org::openapitools::server::model::HostNetworkInterface> networkInterfaces_;
  std::shared_ptr<StableIdMap> stableIdMap_;
  std::mutex networkOperationMutex_;
  int64_t lastNewDevicesSave_ = 0;
  // New devices found within the gap of the last snapshot: written by a later refresh.
  bool newDevicesSavePending_ = false;
  // Rows confirmed at the last refresh: a device confirmed later is saved as a new one.
  size_t confirmedRows_ = 0;
  std::vector<std::string> rdmUidConflictIds_;
  MonotonicNanos monotonic_;
  std::function<std::string()> activeRigId_;
  std::atomic<uint64_t> publishedDeviceCount_{0};
};
