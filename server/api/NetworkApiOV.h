#pragma once

// The core behind the network routes and the live-data provider of network/live. The last
// live reply is kept with a key of the DMX universes heard in the last 20 seconds and handed
// out while that key and the controller's state are unchanged and nothing invalidated it.
// Locks: the cache mutex and the port-conflict mutex are leaves, never held together and
// never while a document is built; builds hold nothing of this object.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "INetworkLiveProvider.h"
#include "IPortConflictRegistry.h"
#include "LiveDataResponse.h"
#include "NetworkApiOVBase.h"
#include "ProtocolColor.h"

class INetworkController;
class INetworkManagers;
class ISettingsRepository;
class IGroupRepository;
class IDatabaseResetRepository;
class IDeviceRepository;
namespace mx::signet_credentials {
class ISignetCredentialStore;
}
class UIDevice;
struct ExternalControllerSeen;
class IProtocolErrorRegistry;
class IObservedUniverseRegistry;
class IExternalControllerSource;
class INotificationPublisher;
class OVConfig;
struct ObservedUniverseSnapshot;

namespace mx::core {

using PortConflictEntry = PortConflictRecord;

// The two texts of the process's log session the live reply needs.
struct LiveSessionInfo {
  std::string sessionId;
  std::string activeRigId;
};

class NetworkApiOV : public NetworkApiOVBase, public INetworkLiveProvider {
 public:
  using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;
  using ProtocolColor = org::openapitools::server::model::ProtocolColor;
  using LiveDataPtr = NetworkApiOVBase::LiveDataPtr;

  static constexpr const char* kDiscoveryFinishedMessage = "Faster discovery finished";
  static constexpr int kLiveWindowSeconds = 20;
  static constexpr int64_t kDiscoveryWindowNanos = 40'000'000'000;

  // Without a universe registry or a controller source the process's own ones are read.
  NetworkApiOV(INetworkController& networkController, INetworkManagers& networkManagers,
               ISettingsRepository& settingsRepository, IGroupRepository& groupRepository,
               const IObservedUniverseRegistry* universes = nullptr,
               const IExternalControllerSource* controllers = nullptr);
  ~NetworkApiOV() override;
  NetworkApiOV(const NetworkApiOV&) = delete;
  NetworkApiOV& operator=(const NetworkApiOV&) = delete;

  // artnet, rdm, llrp, tolvex, signet in that order, colour and order from the configuration.
  static std::vector<ProtocolColor> makeProtocolColors(const OVConfig& config);
  // "dmx" then "|a:U:N" per Art-Net universe (32767 left out), "|s:U:N" per sACN one and
  // "|g:U:N" per Sig-Net one.
  static std::string liveDataKey(const ObservedUniverseSnapshot& snapshot);
  // Whether a reply's status belongs to the controller state; states past 3 never match.
  static bool statusMatchesState(const LiveDataResponse& reply, int32_t state);

  const std::vector<ProtocolColor>& protocolColors() const { return protocolColors_; }

  LiveDataPtr getLiveData() override;
  // The current reply as compact JSON text, written once per cached reply: every request for
  // an unchanged document shares one text.
  std::shared_ptr<const std::string> getLiveDataText();
  LiveDataPtr refreshLiveData();
  // Builds for the snapshot; stores the reply unless an invalidation came during the build.
  LiveDataPtr buildLiveDataResponse(const ObservedUniverseSnapshot& snapshot);
  void invalidateLiveData();
  uint64_t liveDataRevision() const;

  // A conflict with the same id, port and protocol is unchanged, whatever its timestamp.
  void setPortConflict(std::optional<PortConflictEntry> conflict);
  std::optional<PortConflictEntry> httpPortConflict() const;

  // Set each time a runtime starts; builds keep their own copies, so a runtime that goes
  // away during a build leaves it reading valid registries.
  void setRegistries(std::shared_ptr<IProtocolErrorRegistry> protocolErrors,
                     std::shared_ptr<IPortConflictRegistry> portConflicts);
  // May be replaced while the tick thread ends a discovery window.
  void setNotificationPublisher(INotificationPublisher* publisher);

  // Installed by start-up right after construction; not owned.
  IDatabaseResetRepository* databaseResetRepository = nullptr;
  IDeviceRepository* deviceRepository = nullptr;
  mx::signet_credentials::ISignetCredentialStore* signetCredentialStore = nullptr;
  // Where the log session id and the active rig come from; the process's log session unless
  // replaced.
  std::function<LiveSessionInfo()> sessionInfo;

  // The network operations; see NetworkApiOVBase.
  MessageStatusResponse networkGroupsGroupIdDelete(const std::string& groupId) override;
  MessageStatusResponse networkGroupsGroupIdPost(const std::string& groupId,
                                                 const UpdateDeviceGroup& body) override;
  // NetworkNotFoundError "No active Rig to create a group in" while no rig is open.
  DeviceGroup networkGroupsPost(const CreateDeviceGroup& body) override;
  LiveDataPtr networkLiveGet() override;
  TolvexEnums networkTolvexEnumsGet() override;
  MessageStatusResponse networkRediscoverPost(const FasterDiscoveryRequest& body) override;
  MessageStatusResponse networkReorderDevices(const EditDeviceOrder& body) override;
  MessageStatusResponse networkStopDiscoveryPost() override;
  // The reorder under the caller's scope and request id (the WebSocket adapter's way in).
  MessageStatusResponse applyDeviceReorder(const EditDeviceOrder& body,
                                           const std::string& requestId);
  // Forgets the active rig's stored devices, rediscovers and drops the cached document.
  // Runs under the caller's scope.
  void clearDetectedDevices();
  // "Database reset": the active rig's data deleted, then a rediscovery with a window.
  MessageStatusResponse networkResetPost();

  // Empty, or "#" and six hexadecimal digits.
  static bool isValidGroupColor(const std::string& color);

  // The whole live reply for the controller's state now. Throws what its sources throw; a
  // stored part the records cannot read is dropped with a warning instead.
  virtual void buildNetworkLiveData(LiveDataResponse& reply);

  // The key a device is remembered by across sessions: its stable id, else "rdm:" + its RDM
  // UID, else "mac:" + the MAC's hex digits in lower case, else none.
  static std::optional<std::string> stableDeviceKey(const UIDevice& device);
  // The stable key, else the device id.
  static std::string groupMemberKey(const UIDevice& device);
  // The row of another controller heard on the network.
  static nlohmann::json deviceToJson(const ExternalControllerSeen& controller,
                                     const std::string& prefix, const std::string& label,
                                     const std::string& protocol);
  static nlohmann::json protocolModesJson(INetworkManagers& managers);
  nlohmann::json discoveryMetadata(const nlohmann::json& document, bool isDiscovering,
                                   mx::signet_credentials::ISignetCredentialStore* store);
  nlohmann::json sensorPollingJson(const nlohmann::json& document);

 protected:
  struct Registries {
    std::shared_ptr<IProtocolErrorRegistry> protocolErrors;
    std::shared_ptr<IPortConflictRegistry> portConflicts;
  };
  Registries registries() const;

  INetworkController& networkController_;
  INetworkManagers& networkManagers_;
  ISettingsRepository& settingsRepository_;
  IGroupRepository& groupRepository_;
  const IObservedUniverseRegistry& universes_;
  const IExternalControllerSource* controllers_;

 private:
  // Warnings about stored parts that are dropped; each kind at most once a minute, since every
  // build meets the same stored document again.
  enum class BuildWarning { Client, SensorPolling, Signet, Group, Count };
  bool warnLimited(BuildWarning kind);
  nlohmann::json clientSettingsJson(const std::optional<nlohmann::json>& stored);
  nlohmann::json groupsJson(const std::vector<UIDevice>& present,
                            const std::vector<UIDevice>& absent, const std::string& rigId);
  void onDiscoveryWindowFinished();

  std::array<std::atomic<int64_t>, static_cast<size_t>(BuildWarning::Count)> lastWarningNanos_{};

  std::vector<ProtocolColor> protocolColors_;
  std::atomic<INotificationPublisher*> notificationPublisher_{nullptr};

  mutable std::mutex liveCacheMutex_;
  LiveDataPtr cachedLiveData_;
  std::string cachedLiveDataKey_;
  LiveDataPtr cachedLiveTextSource_;
  std::shared_ptr<const std::string> cachedLiveText_;
  uint64_t liveDataRevision_ = 0;

  mutable std::mutex registriesMutex_;
  Registries registries_;

  mutable std::mutex portConflictMutex_;
  std::optional<PortConflictEntry> httpPortConflict_;
};

// Index of the first group whose "id" is `id` (no "id" counts as ""), or groups.size(). Throws
// the JSON library's type error for an element that is not an object or an "id" not a string.
std::size_t findGroupById(const nlohmann::json& groups, const std::string& id);

}  // namespace mx::core
