#include "EnabledControllerSupport.h"

#include <algorithm>
#include <array>

#include "Dispatcher.h"
#include "KeyDerivation.h"
#include "MonotonicClock.h"
#include "OVDiscoveryCoordinator.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "RdmDeviceInfoManager.h"
#include "SignetSettings.h"
#include "UnifiedDevice.h"
#include "UnifiedDeviceManager.h"

namespace ovcontroller::signet_support {

namespace {

constexpr uint32_t kManagerRoleCode = 12;
constexpr std::string_view kManagerLabel = "Marlix";
}  // namespace

signet::RdmUidBytes rdmUidWireBytes(const RdmUid& uid) {
  return {uint8_t(uid.manufacturerId >> 8), uint8_t(uid.manufacturerId),
          uint8_t(uid.deviceId >> 24),      uint8_t(uid.deviceId >> 16),
          uint8_t(uid.deviceId >> 8),       uint8_t(uid.deviceId)};
}

RdmUid rdmUidFromWireBytes(const signet::RdmUidBytes& b) {
  return RdmUid(uint16_t((b[0] << 8) | b[1]),
                (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5]);
}

signet::ManagerConfig defaultManagerConfig(const RdmUid& localUid) {
  signet::ManagerConfig config;
  const signet::RdmUidBytes bytes = rdmUidWireBytes(localUid);
  std::copy(bytes.begin(), bytes.end(), config.tuid.begin());
  config.manufacturerCode = localUid.manufacturerId;
  config.productVariant = 0;
  config.defaultScope = std::string(signet::kDefaultScope);
  config.sessionId = 1;
  config.sequenceNumber = 1;
  config.securityMode = signet::kSecurityModeSecure;
  return config;
}

EnabledControllerSupport::EnabledControllerSupport(signet_monitor::ServiceOptions monitorOptions)
    : monitorOptions_(std::move(monitorOptions)) {}

EnabledControllerSupport::~EnabledControllerSupport() {
  rdmUidCallback_ = nullptr;
  rdmResponseBytesCallback_ = nullptr;
  protocolManager_.reset();
  monitor_.reset();
  dispatcher_.reset();
}

int64_t EnabledControllerSupport::steadyNow() const {
  return monitorOptions_.clock ? monitorOptions_.clock() : monotonicNanos();
}

void EnabledControllerSupport::initialize(OVSystemTimeInterface& clock, OVSocketManager& sockets,
                                          UnifiedDeviceManager& unified,
                                          OVDiscoveryCoordinator& coordinator,
                                          RdmDeviceInfoManager& rdmDevices,
                                          RdmDeviceFound deviceFound,
                                          RdmFrameReceived frameReceived, const RdmUid& localUid) {
  OVUdpSocket* socket = sockets.findSocket(signet::kSignetPort);
  if (socket == nullptr) socket = sockets.openUdpSocket(signet::kSignetPort);
  protocolManager_.reset();
  monitor_.reset();
  dispatcher_ = socket ? std::make_shared<signet::Dispatcher>(*socket) : nullptr;
  // Without the shared dispatcher the monitor tries the port again on its own.
  monitor_ = dispatcher_ ? std::make_unique<signet_monitor::Service>(dispatcher_, monitorOptions_)
                         : std::make_unique<signet_monitor::Service>(sockets, monitorOptions_);

  protocolManager_ = std::make_unique<signet::ProtocolManager>(clock, sockets, dispatcher_);
  protocolManager_->setConfiguration(defaultManagerConfig(localUid));
  protocolManager_->setUnifiedDeviceManager(&unified);
  rdmUidCallback_ = std::move(deviceFound);
  rdmResponseBytesCallback_ = std::move(frameReceived);

  protocolManager_->setRdmTodCallback([this, &clock, &rdmDevices](const signet::RdmTodUpdate& u) {
    const int64_t now = clock.nowMicros();
    std::vector<RdmUid> uids;
    uids.reserve(u.uids.size());
    for (const signet::RdmUidBytes& bytes : u.uids) {
      uids.push_back(rdmUidFromWireBytes(bytes));
      rdmDevices.markAnswered(uids.back(), now);
    }
    if (!rdmUidCallback_) return;
    for (const RdmUid& uid : uids) rdmUidCallback_(uid);
  });
  protocolManager_->setRdmResponseCallback([this](const signet::RdmResponseUpdate& u) {
    if (!rdmResponseBytesCallback_) return;
    for (const std::vector<uint8_t>& frame : u.frames) rdmResponseBytesCallback_(frame);
  });

  coordinator.registerProtocol(uint8_t(UnifiedDevice::Protocol::SIGNET), protocolManager_.get());
  unified.addProtocolManager(protocolManager_.get());
}

void EnabledControllerSupport::applySettings(const SignetSettings& settings) {
  if (!protocolManager_) return;
  signet::ManagerConfig config;
  config.tuid = settings.managerTuid;
  config.manufacturerCode = settings.manufacturerCode;
  config.productVariant = settings.productVariantId;
  config.defaultScope = settings.scope;
  config.sessionId = settings.managerSessionId;
  config.sequenceNumber = 1;
  config.securityMode =
      settings.openSecurity ? signet::kSecurityModeOpen : signet::kSecurityModeSecure;
  config.roleCode = kManagerRoleCode;
  config.firmwareVersion = 0;
  config.deviceLabel = std::string(kManagerLabel);
  config.modelDescription = std::string(kManagerLabel);
  protocolManager_->setConfiguration(std::move(config));

  const std::vector<std::string> scopes =
      settings.scopes.empty() ? std::vector<std::string>{settings.scope} : settings.scopes;
  protocolManager_->setScopes(scopes);

  std::vector<signet::KeySet> keySets;
  for (const signet::KeySet& keySet : settings.keySets)
    keySets.push_back(signet::copyKeySet(keySet));
  if (keySets.empty()) {
    signet::KeySet fallback;
    fallback.name = std::string(kDefaultKeySetId);
    fallback.label = std::string(kDefaultKeySetName);
    fallback.k0 = settings.activeK0.copy();
    fallback.managerGlobalKey = settings.activeManagerGlobalKey.copy();
    fallback.citizenKey = settings.activeCitizenKey.copy();
    keySets.push_back(std::move(fallback));
  }

  std::vector<signet::SecretKey> senderKeys;
  std::vector<signet::SecretKey> citizenKeys;
  for (const signet::KeySet& keySet : keySets) {
    if (!keySet.k0.isZero()) {
      if (std::optional<signet::SecretKey> sender =
              signet::deriveRoleKey(keySet.k0, signet::KeyRole(0)))
        senderKeys.push_back(std::move(*sender));
    }
    citizenKeys.push_back(keySet.citizenKey.copy());
  }
  if (monitor_) monitor_->configure(senderKeys, citizenKeys, scopes, settings.openSecurity);

  protocolManager_->setKeySets(std::move(keySets));
  protocolManager_->setLogDroppedPackets(settings.signedDebugWarningsEnabled);
}

void EnabledControllerSupport::tick() {
  if (monitor_) monitor_->expire(steadyNow());
  if (protocolManager_) protocolManager_->tick();
}

bool EnabledControllerSupport::isActive() const {
  return protocolManager_ && protocolManager_->getMode() == ProtocolMode::Active;
}

bool EnabledControllerSupport::sendRdmNow(const RdmUid& target, std::span<const uint8_t> frame,
                                          uint16_t sequence) {
  return protocolManager_ && protocolManager_->sendRdmNow(rdmUidWireBytes(target), frame, sequence);
}

bool EnabledControllerSupport::sendRdm(const RdmUid& target, std::span<const uint8_t> frame,
                                       uint16_t sequence, uint32_t timeoutMillis) {
  return protocolManager_ &&
         protocolManager_->sendRdm(rdmUidWireBytes(target), frame, sequence, timeoutMillis);
}

bool EnabledControllerSupport::submitSet(const SignetSetRequest& request,
                                         SetCompletion completion) {
  if (!protocolManager_) return false;
  std::vector<signet::OVSignetSetTlv> tlvs;
  tlvs.reserve(request.tlvs.size());
  for (const SignetSetTlv& tlv : request.tlvs) tlvs.push_back({tlv.type, tlv.value});
  signet::Tuid tuid{};
  std::copy(request.tuid.begin(), request.tuid.end(), tuid.begin());
  return protocolManager_->submitSet(tuid, request.endpoint, std::move(tlvs), request.confirm,
                                     std::move(completion));
}

bool EnabledControllerSupport::subscribeLevels(uint16_t universe, UniverseInput& input) {
  return monitor_ && monitor_->subscribeLevels(universe, input);
}

bool EnabledControllerSupport::unsubscribeLevels(uint16_t universe) {
  return monitor_ && monitor_->unsubscribeLevels(universe);
}

bool EnabledControllerSupport::subscribePreview(uint16_t universe, UniverseInput& input) {
  return monitor_ && monitor_->subscribePreview(universe, input);
}

bool EnabledControllerSupport::unsubscribePreview(uint16_t universe) {
  return monitor_ && monitor_->unsubscribePreview(universe);
}

std::unique_ptr<ControllerSupport> makeSignetControllerSupport() {
  return std::make_unique<EnabledControllerSupport>();
}

}  // namespace ovcontroller::signet_support
