#include "NetworkApiOV.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "ExternalControllerTracker.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "INotificationPublisher.h"
#include "IProtocolErrorRegistry.h"
#include "LiveDeviceHelpers.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "ObservedUniverseRegistry.h"

namespace mx::core {

namespace {

using org::openapitools::server::model::ServerStatus;

struct ColorDefault {
  const char* name;
  int32_t order;
};
constexpr ColorDefault kColorDefaults[] = {
    {"artnet", 50}, {"rdm", 100}, {"llrp", 60}, {"tolvex", 10}, {"signet", 40}};

void appendUniverses(std::string& key, const char* tag,
                     const std::vector<ObservedUniverse>& universes, bool skipPlaceholder) {
  for (const ObservedUniverse& universe : universes) {
    if (skipPlaceholder && universe.universe == kArtNetPlaceholderUniverse) continue;
    key += tag;
    key += std::to_string(universe.universe);
    key += ':';
    key += std::to_string(universe.slotCount);
  }
}

LiveSessionInfo processSessionInfo() {
  const OVLogging::LogSession& session = OVLogging::LogSession::instance();
  return {session.sessionId(), session.activeRigId()};
}

}  // namespace

NetworkApiOV::NetworkApiOV(INetworkController& networkController, INetworkManagers& networkManagers,
                           ISettingsRepository& settingsRepository,
                           IGroupRepository& groupRepository,
                           const IObservedUniverseRegistry* universes,
                           const IExternalControllerSource* controllers)
    : sessionInfo(processSessionInfo),
      networkController_(networkController),
      networkManagers_(networkManagers),
      settingsRepository_(settingsRepository),
      groupRepository_(groupRepository),
      universes_(universes ? *universes : ObservedUniverseRegistry::instance()),
      controllers_(controllers ? controllers : &ExternalControllerTracker::instance()),
      protocolColors_(makeProtocolColors(OVConfig::instance())) {
  networkManagers_.setDiscoveryWindowFinishedCallback([this] { onDiscoveryWindowFinished(); });
}

NetworkApiOV::~NetworkApiOV() {
  // The managers may outlive this object; their callback must not reach it afterwards.
  networkManagers_.setDiscoveryWindowFinishedCallback({});
}

std::vector<NetworkApiOV::ProtocolColor> NetworkApiOV::makeProtocolColors(const OVConfig& config) {
  std::vector<ProtocolColor> colors;
  for (const ColorDefault& entry : kColorDefaults) {
    ProtocolColor color;
    color.setName(entry.name);
    color.setColor(config.getProtocolColor(entry.name));
    color.setOrder(config.getProtocolOrder(entry.name, entry.order));
    colors.push_back(std::move(color));
  }
  return colors;
}

std::string NetworkApiOV::liveDataKey(const ObservedUniverseSnapshot& snapshot) {
  std::string key = "dmx";
  appendUniverses(key, "|a:", snapshot.artNet, true);
  appendUniverses(key, "|s:", snapshot.sacn, false);
  appendUniverses(key, "|g:", snapshot.signet, false);
  return key;
}

bool NetworkApiOV::statusMatchesState(const LiveDataResponse& reply, int32_t state) {
  if (!reply.statusIsSet()) return false;
  ServerStatus::eServerStatus expected;
  switch (state) {
    case kServerIdle:
      expected = ServerStatus::eServerStatus::IDLE;
      break;
    case kServerStarting:
      expected = ServerStatus::eServerStatus::STARTING;
      break;
    case kServerResetting:
      expected = ServerStatus::eServerStatus::RESETTING;
      break;
    case kServerRunning:
      expected = ServerStatus::eServerStatus::RUNNING;
      break;
    default:
      return false;
  }
  return reply.getStatus().getValue() == expected;
}

NetworkApiOV::LiveDataPtr NetworkApiOV::getLiveData() {
  const std::string key = liveDataKey(universes_.snapshot(kLiveWindowSeconds));
  {
    std::lock_guard lock(liveCacheMutex_);
    if (cachedLiveData_ && cachedLiveDataKey_ == key &&
        statusMatchesState(*cachedLiveData_, networkController_.state()))
      return cachedLiveData_;
  }
  return refreshLiveData();
}

// The text is written where the document is built (the refresh scheduler's thread, once a
// second), so that a request that finds the cache valid only shares it: serialising the
// document on the event loop held every request queued behind it.
std::shared_ptr<const std::string> NetworkApiOV::getLiveDataText() {
  LiveDataPtr live = getLiveData();
  {
    std::lock_guard lock(liveCacheMutex_);
    if (cachedLiveText_ && cachedLiveTextSource_ == live) return cachedLiveText_;
  }
  // A document that was not cached (an invalidation came between): its text for this caller.
  return std::make_shared<const std::string>(nlohmann::json(*live).dump());
}

NetworkApiOV::LiveDataPtr NetworkApiOV::refreshLiveData() {
  return buildLiveDataResponse(universes_.snapshot(kLiveWindowSeconds));
}

NetworkApiOV::LiveDataPtr NetworkApiOV::buildLiveDataResponse(
    const ObservedUniverseSnapshot& snapshot) {
  uint64_t revisionBefore;
  {
    std::lock_guard lock(liveCacheMutex_);
    revisionBefore = liveDataRevision_;
  }
  std::string key = liveDataKey(snapshot);
  auto reply = std::make_shared<LiveDataResponse>();
  buildNetworkLiveData(*reply);
  LiveDataPtr built = std::move(reply);
  auto text = std::make_shared<const std::string>(nlohmann::json(*built).dump());
  {
    std::lock_guard lock(liveCacheMutex_);
    if (liveDataRevision_ == revisionBefore) {
      cachedLiveData_ = built;
      cachedLiveDataKey_ = std::move(key);
      cachedLiveTextSource_ = built;
      cachedLiveText_ = std::move(text);
    }
  }
  return built;
}

void NetworkApiOV::invalidateLiveData() {
  std::lock_guard lock(liveCacheMutex_);
  cachedLiveData_.reset();
  cachedLiveDataKey_.clear();
  cachedLiveTextSource_.reset();
  cachedLiveText_.reset();
  ++liveDataRevision_;
}

uint64_t NetworkApiOV::liveDataRevision() const {
  std::lock_guard lock(liveCacheMutex_);
  return liveDataRevision_;
}

void NetworkApiOV::setPortConflict(std::optional<PortConflictEntry> conflict) {
  bool changed;
  {
    std::lock_guard lock(portConflictMutex_);
    if (!conflict || !httpPortConflict_)
      changed = conflict.has_value() != httpPortConflict_.has_value();
    else
      changed = conflict->id != httpPortConflict_->id ||
                conflict->port != httpPortConflict_->port ||
                conflict->protocol != httpPortConflict_->protocol;
    if (changed) httpPortConflict_ = std::move(conflict);
  }
  if (changed) invalidateLiveData();
}

std::optional<PortConflictEntry> NetworkApiOV::httpPortConflict() const {
  std::lock_guard lock(portConflictMutex_);
  return httpPortConflict_;
}

void NetworkApiOV::setRegistries(std::shared_ptr<IProtocolErrorRegistry> protocolErrors,
                                 std::shared_ptr<IPortConflictRegistry> portConflicts) {
  std::lock_guard lock(registriesMutex_);
  registries_.protocolErrors = std::move(protocolErrors);
  registries_.portConflicts = std::move(portConflicts);
}

NetworkApiOV::Registries NetworkApiOV::registries() const {
  std::lock_guard lock(registriesMutex_);
  return registries_;
}

void NetworkApiOV::setNotificationPublisher(INotificationPublisher* publisher) {
  notificationPublisher_.store(publisher);
}

void NetworkApiOV::onDiscoveryWindowFinished() {
  if (INotificationPublisher* publisher = notificationPublisher_.load())
    publisher->publish(kDiscoveryFinishedMessage);
}

std::size_t findGroupById(const nlohmann::json& groups, const std::string& id) {
  for (std::size_t index = 0; index < groups.size(); ++index)
    if (groups[index].value("id", std::string()) == id) return index;
  return groups.size();
}

}  // namespace mx::core
