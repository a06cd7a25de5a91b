#include "ProtocolManager.h"

#include <algorithm>
#include <array>

#include "Dispatcher.h"
#include "IntakeLock.h"
#include "NodeMessageRules.h"
#include "OVLogging.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "ParsedPacket.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet {

namespace {

constexpr std::array<uint8_t, 32> kZeroKey{};
constexpr std::array<uint16_t, 5> kNodeQueryTypes = {0x0605, 0x0603, 0x0604, 0x0609, 0x060B};
constexpr std::array<uint16_t, 3> kEndpointQueryTypes = {0x0901, 0x0902, 0x0904};
constexpr std::array<uint16_t, 1> kTodQueryTypes = {0x0304};
constexpr std::array<uint16_t, 1> kCreditQueryTypes = {0x0306};
constexpr int64_t kRdmCreditQueryMicros = 500'000;
constexpr int64_t kTodRefreshMicros = 15'000'000;
// 0x0905 bit 2: the endpoint carries RDM; 0x0904 bits 2 and 3 gate the table request.
constexpr uint64_t kDirectionRdmBit = 0x04;
constexpr uint32_t kCapabilitiesTodBits = 0x0C;

bool isZero(const Tuid& tuid) {
  return std::all_of(tuid.begin(), tuid.end(), [](uint8_t b) { return b == 0; });
}

bool hasNonZeroByte(const SecretKey& key) { return !key.isZero(); }

uint16_t takeMessageId(uint16_t& counter) {
  const uint16_t taken = counter;
  counter = counter == 0xFFFF ? 1 : uint16_t(counter + 1);
  return taken;
}

}  // namespace

#define MX_SIGNET_HOLD_INTAKE std::lock_guard<IntakeLock> intakeGuard(*intake_)

ProtocolManager::ProtocolManager(OVSystemTimeInterface& clock, OVSocketManager& sockets,
                                 std::shared_ptr<Dispatcher> dispatcher,
                                 ManagerServiceOptions options)
    : clock_(clock),
      sockets_(sockets),
      serviceOptions_(std::move(options)),
      scopes_{std::string(kDefaultScope)},
      activeManagerGlobalKey_(Bytes32View(kZeroKey)),
      activeCitizenKey_(Bytes32View(kZeroKey)),
      dispatcher_(std::move(dispatcher)) {
  if (dispatcher_) socket_ = &dispatcher_->socket();
  // The adopted socket's own lock, else the port's: the one every 5683 handler runs under.
  intake_ = socket_ ? socket_->intakeLock() : sockets_.intakeLock(kSignetPort);
}

ProtocolManager::~ProtocolManager() {
  MX_SIGNET_HOLD_INTAKE;
  // Pending writes go without their completions.
  pendingSets_.clear();
  destroyService();
  // The graph must not keep pointing at the records the bridge is about to free.
  bridge_.detachAll();
  rdmTodCallback_ = nullptr;
  rdmResponseCallback_ = nullptr;
  clearRoutingTables();
  dispatcher_.reset();
}

// Settings

void ProtocolManager::copyRunningCounters() {
  if (!service_) return;
  const ManagerConfig running = service_->intake().config();
  config_.sessionId = running.sessionId;
  config_.sequenceNumber = running.sequenceNumber;
}

void ProtocolManager::clearRoutingTables() {
  std::lock_guard table(tableMutex_);
  todRequestTimes_.clear();
  endpointRoutes_.clear();
  uidEndpoints_.clear();
}

void ProtocolManager::destroyService() {
  if (!service_) return;
  // Under the intake lock no delivery is in progress, so the resets return at once; after
  // them no callback can reach the service.
  service_->unsubscribe();
  service_.reset();
}

void ProtocolManager::endService() {
  missingSettingsReported_ = false;
  clearRoutingTables();
  destroyService();
}

void ProtocolManager::setConfiguration(ManagerConfig config) {
  MX_SIGNET_HOLD_INTAKE;
  failPendingSets("Sig-Net configuration changed before the SET was confirmed");
  if (service_) {
    const ManagerConfig running = service_->intake().config();
    if (running.tuid == config.tuid && running.sessionId >= config.sessionId) {
      config.sessionId = running.sessionId;
      config.sequenceNumber = running.sequenceNumber;
    }
  }
  config_ = std::move(config);
  if (scopes_.empty()) scopes_.push_back(config_.defaultScope);
  endService();
}

void ProtocolManager::setScopes(const std::vector<std::string>& scopes) {
  MX_SIGNET_HOLD_INTAKE;
  failPendingSets("Sig-Net scopes changed before the SET was confirmed");
  copyRunningCounters();
  std::vector<std::string> kept;
  for (const std::string& scope : scopes) {
    if (!isValidScope(scope)) continue;
    if (std::find(kept.begin(), kept.end(), scope) != kept.end()) continue;
    kept.push_back(scope);
  }
  if (kept.empty())
    kept.push_back(config_.defaultScope.empty() ? std::string(kDefaultScope)
                                                : config_.defaultScope);
  scopes_ = std::move(kept);
  config_.defaultScope = scopes_.front();
  endService();
}

void ProtocolManager::setKeySets(std::vector<KeySet> keySets) {
  MX_SIGNET_HOLD_INTAKE;
  failPendingSets("Sig-Net credentials changed before the SET was confirmed");
  copyRunningCounters();
  keySets_.clear();
  for (KeySet& keySet : keySets) {
    if (hasNonZeroByte(keySet.managerGlobalKey) && hasNonZeroByte(keySet.citizenKey))
      keySets_.push_back(std::move(keySet));
  }
  if (keySets_.empty()) {
    activeManagerGlobalKey_ = SecretKey(Bytes32View(kZeroKey));
    activeCitizenKey_ = SecretKey(Bytes32View(kZeroKey));
  } else {
    activeManagerGlobalKey_ = keySets_.front().managerGlobalKey.copy();
    activeCitizenKey_ = keySets_.front().citizenKey.copy();
  }
  endService();
}

void ProtocolManager::setLogDroppedPackets(bool enabled) {
  MX_SIGNET_HOLD_INTAKE;
  logDroppedPackets_ = enabled;
  if (dispatcher_) dispatcher_->signedDebugWarningsEnabled = enabled;
  if (service_) service_->setLogDroppedPackets(enabled);
}

void ProtocolManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
  MX_SIGNET_HOLD_INTAKE;
  if (bridge_.unifiedDeviceManager() == manager) return;
  bridge_.detachAll();
  bridge_.setUnifiedDeviceManager(manager);
}

void ProtocolManager::setRdmTodCallback(RdmTodCallback callback) {
  MX_SIGNET_HOLD_INTAKE;
  rdmTodCallback_ = std::move(callback);
}

void ProtocolManager::setRdmResponseCallback(RdmResponseCallback callback) {
  MX_SIGNET_HOLD_INTAKE;
  rdmResponseCallback_ = std::move(callback);
}

// Mode

ProtocolMode ProtocolManager::getMode() const { return mode_; }

void ProtocolManager::setMode(ProtocolMode mode) {
  bool closePort = false;
  {
    MX_SIGNET_HOLD_INTAKE;
    if (mode == mode_) return;
    mode_ = mode;
    if (mode != ProtocolMode::Active)
      failPendingSets("Sig-Net stopped being active before the SET was confirmed");
    if (mode != ProtocolMode::Disabled) return;
    copyRunningCounters();
    // The service and the dispatcher refer to the socket: both go before it is closed.
    destroyService();
    if (socketOwned_) {
      dispatcher_.reset();
      socketOwned_ = false;
      closePort = true;
    }
    clearRoutingTables();
    socket_ = nullptr;
  }
  // Outside the intake lock, which the socket manager's close takes after its own.
  if (closePort) sockets_.closeUdpSocket(kSignetPort);
}

// Work

bool ProtocolManager::settingsComplete() const {
  if (isZero(config_.tuid)) return false;
  return config_.securityMode != kSecurityModeSecure || !keySets_.empty();
}

void ProtocolManager::tick() {
  // The tick side alone changes the mode, the settings and the socket, so they are read here
  // before the intake lock.
  if (mode_ == ProtocolMode::Active && settingsComplete()) acquireSocket();
  MX_SIGNET_HOLD_INTAKE;
  if (mode_ != ProtocolMode::Active) return;
  if (!settingsComplete()) {
    if (!missingSettingsReported_) {
      OVPLOG(OVLogging::Severity::debug)
          << "SigNet: discovery is not running because manager TUID, manager global key, or "
             "citizen key is missing";
      missingSettingsReported_ = true;
    }
    return;
  }
  missingSettingsReported_ = false;
  if (!ensureServiceLocked()) return;
  if (service_->pollTick(fullPoll_ ? kFullPollKind : 0, kPollAllEndpoints, kPollFlag))
    fullPoll_ = false;
  tickPendingSets();
  flushRdmQueue();
  refreshRdmCredits();
  refreshTodRequests();
}

void ProtocolManager::acquireSocket() {
  if (service_ || dispatcher_ || socket_) return;
  socket_ = sockets_.findSocket(kSignetPort);
  if (socket_) return;
  socket_ = sockets_.openUdpSocket(kSignetPort);
  socketOwned_ = socket_ != nullptr;
}

bool ProtocolManager::ensureService() {
  acquireSocket();
  MX_SIGNET_HOLD_INTAKE;
  return ensureServiceLocked();
}

bool ProtocolManager::ensureServiceLocked() {
  if (service_) return true;
  if (dispatcher_) socket_ = &dispatcher_->socket();
  if (!socket_) {
    OVPLOG(OVLogging::Severity::debug)
        << "SigNet: discovery service could not open UDP socket on port " << kSignetPort;
    return false;
  }
  if (!dispatcher_) dispatcher_ = std::make_shared<Dispatcher>(*socket_);
  dispatcher_->signedDebugWarningsEnabled = logDroppedPackets_;

  std::vector<KeySet> keySets = copyKeySets(keySets_);
  if (config_.securityMode == kSecurityModeOpen && keySets.empty()) {
    KeySet open;
    open.name = "open";
    open.label = "Open";
    open.k0 = SecretKey(Bytes32View(kZeroKey));
    open.managerGlobalKey = SecretKey(Bytes32View(kZeroKey));
    open.citizenKey = SecretKey(Bytes32View(kZeroKey));
    keySets.push_back(std::move(open));
  }
  destroyService();
  service_ = std::make_unique<ManagerService>(
      config_, [this] { return clock_.nowMicros(); }, dispatcher_, std::move(keySets),
      serviceOptions_);
  service_->setScopes(scopes_);
  service_->setLogDroppedPackets(logDroppedPackets_);
  Manager& intake = service_->intake();
  intake.setNodeUpdateCallback([this](const DiscoveryUpdate& u) { handleDiscoveryUpdate(u); });
  intake.setObservedDeviceCallback(
      [this](const ObservedDevice& device) { bridge_.updateObservedDevice(device); });
  intake.setRdmTodCallback([this](const RdmTodUpdate& u) { handleRdmTod(u); });
  intake.setRdmResponseCallback([this](const RdmResponseUpdate& u) { handleRdmResponse(u); });
  intake.setDiscoveredNodeCallback([this](const DiscoveredNode& node, uint16_t id, ByteView token) {
    handleSetConfirmation(node, id, token);
  });
  fullPoll_ = true;
  service_->start();
  OVPLOG(OVLogging::Severity::debug)
      << "SigNet: discovery service started for " << scopes_.size() << " scope(s)";
  return true;
}

void ProtocolManager::handleDiscoveryUpdate(const DiscoveryUpdate& update) {
  const DiscoveredNode& node = update.node;
  const bool gone =
      update.kind == DiscoveryUpdateKind::Removed || update.kind == DiscoveryUpdateKind::Lost;
  bridge_.removeObservedDevicesOfNode(node.tuid);
  bridge_.updateNode(update);
  {
    std::lock_guard table(tableMutex_);
    updateEndpointRoutes(update);
  }
  if (!service_) return;
  if (gone) {
    std::lock_guard table(tableMutex_);
    std::erase_if(todRequestTimes_, [&](const auto& e) { return e.first.first == node.tuid; });
    return;
  }
  sendFollowUpQueries(update);
}

void ProtocolManager::sendFollowUpQueries(const DiscoveryUpdate& update) {
  const DiscoveredNode& node = update.node;
  if (update.changeFlag) service_->verifyIpv4(node, kIpv4VerifyMessageId);
  // Queries go with the node's own scope and key set, so other nodes see no foreign keys.
  const auto query = [&](uint16_t endpoint, std::span<const uint16_t> types, uint16_t id) {
    return service_->sendNodeQueryWithKeySet(node.tuid, endpoint, types, node.scope,
                                             node.keySetName, id);
  };
  if (node.deviceLabel.empty() || node.modelDescription.empty() || node.protocolVersion == 0 ||
      node.roles == 0)
    query(0, kNodeQueryTypes, kNodeQueryMessageId);
  if (node.endpoint == 0) return;
  if (node.endpointUniverse == 0 || node.endpointLabel.empty())
    query(node.endpoint, kEndpointQueryTypes, kEndpointQueryMessageId);
  const bool rdmEndpoint = node.endpointDirection && (*node.endpointDirection & kDirectionRdmBit);
  if (!rdmEndpoint || !(node.endpointCapabilities & kCapabilitiesTodBits)) return;
  std::lock_guard table(tableMutex_);
  const EndpointKey key{node.tuid, node.endpoint};
  const bool known = todRequestTimes_.count(key) != 0;
  // A known endpoint is left to the periodic table refresh.
  if (known && !update.changeFlag) return;
  if (query(node.endpoint, kTodQueryTypes, kTodQueryMessageId))
    todRequestTimes_[key] = clock_.nowMicros();
}

void ProtocolManager::forgetRouteUids(const EndpointRoute& route) {
  const EndpointKey key{route.tuid, route.endpoint};
  // A UID another endpoint reported since stays with that endpoint.
  for (const RdmUidBytes& uid : route.uids) {
    const auto it = uidEndpoints_.find(uid);
    if (it != uidEndpoints_.end() && it->second == key) uidEndpoints_.erase(it);
  }
}

void ProtocolManager::updateEndpointRoutes(const DiscoveryUpdate& update) {
  const DiscoveredNode& node = update.node;
  if (update.kind == DiscoveryUpdateKind::Removed || update.kind == DiscoveryUpdateKind::Lost) {
    std::erase_if(endpointRoutes_, [&](const auto& entry) {
      if (entry.first.first != node.tuid) return false;
      forgetRouteUids(entry.second);
      return true;
    });
    return;
  }
  if (node.endpoint == 0) return;
  const EndpointKey key{node.tuid, node.endpoint};
  EndpointRoute& route = endpointRoutes_[key];
  route.tuid = node.tuid;
  route.endpoint = node.endpoint;
  route.scope = node.scope;
  route.keySetName = node.keySetName;
  if (node.endpointDirection) route.rdmCapable = (*node.endpointDirection & kDirectionRdmBit) != 0;
  if (node.rdmLimit && node.rdmCredits) {
    route.rdmLimit = *node.rdmLimit;
    route.rdmCredits = *node.rdmCredits;
    route.limitsKnown = true;
  }
  if (!route.rdmCapable) {
    forgetRouteUids(route);
    todRequestTimes_.erase(key);
  }
}

void ProtocolManager::handleRdmTod(const RdmTodUpdate& update) {
  {
    std::lock_guard table(tableMutex_);
    const EndpointKey key{update.tuid, update.endpoint};
    const auto route = endpointRoutes_.find(key);
    if (route == endpointRoutes_.end() || !route->second.rdmCapable) return;
    forgetRouteUids(route->second);
    route->second.uids = std::set<RdmUidBytes>(update.uids.begin(), update.uids.end());
    for (const RdmUidBytes& uid : route->second.uids) uidEndpoints_[uid] = key;
  }
  if (update.uids.size() == 1) {
    const RdmUidBytes& bytes = update.uids.front();
    Tuid asTuid{};
    std::copy(bytes.begin(), bytes.end(), asTuid.begin());
    bridge_.assignRdmUid(update.tuid, rdmUidOfTuid(asTuid));
  }
  if (rdmTodCallback_) rdmTodCallback_(update);
}

void ProtocolManager::handleRdmResponse(const RdmResponseUpdate& update) {
  {
    std::lock_guard table(tableMutex_);
    const auto route = endpointRoutes_.find({update.tuid, update.endpoint});
    if (route != endpointRoutes_.end() && update.queueSize && update.freeEntries) {
      route->second.rdmLimit = *update.queueSize;
      route->second.rdmCredits = *update.freeEntries;
      route->second.limitsKnown = true;
    }
  }
  if (rdmResponseCallback_) rdmResponseCallback_(update);
}

// RDM over Sig-Net

bool ProtocolManager::sendRdm(const RdmUidBytes& uid, std::span<const uint8_t> message,
                              uint16_t requestValue, uint32_t timeoutMillis) {
  if (timeoutMillis == 0 || !isValidRdmFrame(message)) return false;
  {
    std::lock_guard table(tableMutex_);
    if (mode_ != ProtocolMode::Active) return false;
    const auto endpoint = uidEndpoints_.find(uid);
    if (endpoint == uidEndpoints_.end()) return false;
    const auto route = endpointRoutes_.find(endpoint->second);
    if (route == endpointRoutes_.end() || !route->second.rdmCapable || !route->second.limitsKnown)
      return false;
  }
  RdmRequest request;
  request.uid = uid;
  request.message.assign(message.begin(), message.end());
  request.requestValue = requestValue;
  request.deadlineNanos = serviceOptions_.replayClock() + int64_t(timeoutMillis) * 1'000'000;
  std::lock_guard queue(queueMutex_);
  rdmQueue_.push_back(std::move(request));
  return true;
}

bool ProtocolManager::sendRdmNow(const RdmUidBytes& uid, std::span<const uint8_t> message,
                                 uint16_t requestValue) {
  // The intake lock keeps the service from going while the command path sends through it.
  MX_SIGNET_HOLD_INTAKE;
  std::lock_guard table(tableMutex_);
  if (!service_ || mode_ != ProtocolMode::Active) return false;
  const auto endpoint = uidEndpoints_.find(uid);
  if (endpoint == uidEndpoints_.end()) return false;
  const auto found = endpointRoutes_.find(endpoint->second);
  if (found == endpointRoutes_.end()) return false;
  EndpointRoute& route = found->second;
  if (!route.rdmCapable || !route.limitsKnown || route.rdmCredits == 0) return false;
  if (!service_->sendRdm(route.tuid, route.endpoint, route.scope, route.keySetName, message,
                         requestValue))
    return false;
  if (--route.rdmCredits == 0) route.creditsExhaustedAt = clock_.nowMicros();
  return true;
}

void ProtocolManager::flushRdmQueue() {
  const int64_t now = serviceOptions_.replayClock();
  std::vector<RdmRequest> queued;
  {
    std::lock_guard queue(queueMutex_);
    queued.swap(rdmQueue_);
  }
  std::vector<RdmRequest> kept;
  for (RdmRequest& request : queued) {
    // The RDM engine's own time-out reports a request dropped here.
    if (request.deadlineNanos <= now) continue;
    if (!sendRdmNow(request.uid, request.message, request.requestValue))
      kept.push_back(std::move(request));
  }
  if (kept.empty()) return;
  std::lock_guard queue(queueMutex_);
  rdmQueue_.insert(rdmQueue_.begin(), std::make_move_iterator(kept.begin()),
                   std::make_move_iterator(kept.end()));
}

void ProtocolManager::refreshRdmCredits() {
  if (!service_) return;
  std::lock_guard table(tableMutex_);
  const int64_t now = clock_.nowMicros();
  for (auto& [key, route] : endpointRoutes_) {
    if (!route.rdmCapable || !route.limitsKnown || route.rdmLimit == 0 || route.rdmCredits != 0)
      continue;
    if (now - route.creditsExhaustedAt < kRdmCreditQueryMicros) continue;
    if (service_->sendNodeQueryWithKeySet(route.tuid, route.endpoint, kCreditQueryTypes,
                                          route.scope, route.keySetName, takeRdmCreditMessageId()))
      route.creditsExhaustedAt = now;
  }
}

void ProtocolManager::refreshTodRequests() {
  if (!service_) return;
  std::lock_guard table(tableMutex_);
  const int64_t now = clock_.nowMicros();
  for (auto it = todRequestTimes_.begin(); it != todRequestTimes_.end();) {
    const auto route = endpointRoutes_.find(it->first);
    if (route == endpointRoutes_.end() || !route->second.rdmCapable) {
      it = todRequestTimes_.erase(it);
      continue;
    }
    if (now - it->second >= kTodRefreshMicros &&
        service_->sendNodeQuery(it->first.first, it->first.second, kTodQueryTypes,
                                kTodQueryMessageId))
      it->second = now;
    ++it;
  }
}

std::optional<EndpointRoute> ProtocolManager::endpointRoute(const Tuid& tuid,
                                                            uint16_t endpoint) const {
  std::lock_guard table(tableMutex_);
  const auto it = endpointRoutes_.find({tuid, endpoint});
  if (it == endpointRoutes_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProtocolManager::EndpointKey> ProtocolManager::endpointOfUid(
    const RdmUidBytes& uid) const {
  std::lock_guard table(tableMutex_);
  const auto it = uidEndpoints_.find(uid);
  if (it == uidEndpoints_.end()) return std::nullopt;
  return it->second;
}

size_t ProtocolManager::rdmQueueSize() const {
  std::lock_guard queue(queueMutex_);
  return rdmQueue_.size();
}

void ProtocolManager::removeTimeoutedDevices(int64_t now) {
  MX_SIGNET_HOLD_INTAKE;
  if (!service_) return;
  // Lost nodes reach handleDiscoveryUpdate through the node table's callback, once each.
  service_->intake().expireNodes(kNodeExpiryMicros);
  for (const ObservedDevice& device :
       service_->intake().expireObservedDevices(now, kObservedExpiryMicros))
    bridge_.removeObservedDevice(device);
}

void ProtocolManager::clearDevices() {
  MX_SIGNET_HOLD_INTAKE;
  failPendingSets("Sig-Net devices were cleared before the SET was confirmed");
  bridge_.clearObservedDevices();
  if (service_) {
    service_->intake().clearNodes();
    service_->intake().clearObservedDevices();
  }
  clearRoutingTables();
}

// Configuration writes and message ids

bool ProtocolManager::submitSet(const Tuid& tuid, uint16_t endpoint,
                                std::vector<OVSignetSetTlv> tlvs, uint8_t confirm,
                                SetCompletion completion) {
  if (mode_ != ProtocolMode::Active || tlvs.empty()) return false;
  acquireSocket();
  MX_SIGNET_HOLD_INTAKE;
  if (!ensureServiceLocked()) return false;
  // One write per endpoint at a time, or a confirmation could not tell them apart.
  for (const PendingSet& pending : pendingSets_)
    if (pending.tuid == tuid && pending.endpoint == endpoint) return false;
  const std::optional<DiscoveredNode> node = service_->intake().findNode(tuid);
  if (!node || node->writeLocked) return false;
  if (config_.securityMode == kSecurityModeSecure && !node->authenticated) return false;
  PendingSet pending;
  pending.tuid = tuid;
  pending.endpoint = endpoint;
  pending.tlvs = std::move(tlvs);
  pending.confirm = confirm;
  pending.messageId = takeSetMessageId();
  pending.sendCount = 1;
  pending.lastSendMicros = clock_.nowMicros();
  pending.completion = std::move(completion);
  if (!service_->sendSet(*node, endpoint, pending.tlvs, confirm != 0, pending.messageId))
    return false;
  pendingSets_.push_back(std::move(pending));
  return true;
}

void ProtocolManager::tickPendingSets() {
  MX_SIGNET_HOLD_INTAKE;
  const int64_t now = clock_.nowMicros();
  for (auto it = pendingSets_.begin(); it != pendingSets_.end();) {
    PendingSet& pending = *it;
    if (now - pending.lastSendMicros < kSetRetransmitMicros) {
      ++it;
      continue;
    }
    if (pending.sendCount >= kSetMaxTransmissions) {
      SetCompletion completion = std::move(pending.completion);
      it = pendingSets_.erase(it);
      if (completion) completion(false, "Sig-Net SET was not confirmed after five retransmissions");
      continue;
    }
    pending.messageId = takeSetMessageId();
    pending.lastSendMicros = now;
    ++pending.sendCount;
    std::optional<DiscoveredNode> node;
    if (service_) node = service_->intake().findNode(pending.tuid);
    // A transmission that could not go out still counts, so a dead write ends on time.
    if (!node || !service_->sendSet(*node, pending.endpoint, pending.tlvs, pending.confirm != 0,
                                    pending.messageId)) {
      OVPLOG(OVLogging::Severity::warning)
          << "SigNet: failed to retransmit pending SET to " << tuidToString(pending.tuid)
          << " endpoint " << pending.endpoint;
    }
    ++it;
  }
}

void ProtocolManager::handleSetConfirmation(const DiscoveredNode& node, uint16_t messageId,
                                            ByteView token) {
  // Only the latest transmission confirms: an answer to an older one proves nothing of what
  // the node holds now. An answer with a token names the transmission by it (the node's own
  // message id then says nothing); one without echoes the transmission's message id.
  const auto it = std::find_if(pendingSets_.begin(), pendingSets_.end(), [&](const PendingSet& p) {
    if (p.tuid != node.tuid || p.endpoint != node.endpoint) return false;
    if (token.empty()) return p.messageId == messageId;
    const std::vector<uint8_t> sent = setToken(p.messageId);
    return std::equal(token.begin(), token.end(), sent.begin(), sent.end());
  });
  if (it == pendingSets_.end()) return;
  bool staticRequested = false;
  std::optional<uint32_t> newAddress;
  for (const OVSignetSetTlv& tlv : it->tlvs) {
    if (tlv.tid == tidValue(Tid::Ipv4Mode) && tlv.value.size() == 1 && tlv.value[0] <= 1)
      staticRequested = tlv.value[0] == 0;
    if (tlv.tid != tidValue(Tid::Ipv4Address)) continue;
    if (const std::optional<uint32_t> address = readIpv4Address(tlv.value)) newAddress = address;
  }
  SetCompletion completion = std::move(it->completion);
  pendingSets_.erase(it);
  bool verifying = false;
  if (staticRequested && newAddress) {
    DiscoveredNode moved = node;
    moved.ipv4Address = *newAddress;
    const uint16_t verifyId = takeSetMessageId();
    if (!service_ || !service_->verifyIpv4(moved, verifyId)) {
      if (completion)
        completion(false,
                   "Sig-Net SET was confirmed, but the new IPv4 address could not be verified");
      return;
    }
    verifying = true;
  }
  if (completion)
    completion(true, verifying ? "Sig-Net SET confirmed and IPv4 verification started"
                               : "Sig-Net SET confirmed");
}

void ProtocolManager::failPendingSets(const std::string& text) {
  MX_SIGNET_HOLD_INTAKE;
  std::vector<PendingSet> failed = std::move(pendingSets_);
  pendingSets_.clear();
  for (PendingSet& pending : failed)
    if (pending.completion) pending.completion(false, text);
}

size_t ProtocolManager::pendingSetCount() const {
  MX_SIGNET_HOLD_INTAKE;
  return pendingSets_.size();
}

std::vector<PendingSet> ProtocolManager::pendingSetsView() const {
  MX_SIGNET_HOLD_INTAKE;
  std::vector<PendingSet> view;
  for (const PendingSet& pending : pendingSets_) {
    PendingSet copy = pending;
    copy.completion = nullptr;
    view.push_back(std::move(copy));
  }
  return view;
}

uint16_t ProtocolManager::takeSetMessageId() { return takeMessageId(setMessageId_); }
uint16_t ProtocolManager::takeRdmCreditMessageId() { return takeMessageId(rdmCreditMessageId_); }

size_t ProtocolManager::todRequestCount() const {
  std::lock_guard table(tableMutex_);
  return todRequestTimes_.size();
}

size_t ProtocolManager::endpointRouteCount() const {
  std::lock_guard table(tableMutex_);
  return endpointRoutes_.size();
}

}  // namespace signet
