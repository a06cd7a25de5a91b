#include "OVController.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "ArtNetDeviceInfo.h"
#include "ExternalControllerTracker.h"
#include "LogRateLimiter.h"
#include "ManufacturerRegistries.h"
#include "OVConfig.h"
#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "OVNetworkLinkManagerInterface.h"
#include "RdmFrame.h"
#include "StringFunctions.h"
#include "TickWatchdog.h"
#include "TolvexRefreshIntervals.h"

namespace {

using Protocol = UnifiedDevice::Protocol;
using ovcontroller::signet_support::ControllerSupportFactory;

constexpr uint8_t key(Protocol protocol) { return uint8_t(protocol); }
constexpr size_t kOwnProbeTransactions = 256;
constexpr size_t kRdmBufferSize = 257;
// Bind index 1 is the controller's own node; 2 to 8 carry the tapped Art-Net universes.
constexpr uint8_t kFirstPublishedBindIndex = 2;
constexpr uint8_t kLastPublishedBindIndex = 8;

tolvex::HttpClientFactory requireHttpClientFactory(tolvex::HttpClientFactory factory) {
  if (factory == nullptr) {
    throw std::invalid_argument("OVControllerPlatform.tolvexHttpClientFactory must not be null");
  }
  return factory;
}

// The platform's clocks, checked by the device part before anything uses them.
tolvex::TolvexClock tolvexClockOf(OVSystemTimeInterface& time, MonotonicNanos monotonic) {
  return {[&time] { return time.nowMicros(); }, std::move(monotonic)};
}

// The local Art-Net port of bind index 1: an output port.
ArtNetPort localArtNetPort() {
  ArtNetPort port;
  port.direction = ArtNetPort::Output;
  return port;
}

}  // namespace

OVController::OVController(const OVControllerPlatform& platform)
    : OVController(Parts::borrowed(platform.timeInterface, platform.udpFactory), platform) {}

OVController::OVController(std::unique_ptr<OVSystemTimeInterface> ownedTime,
                           std::unique_ptr<UdpSocketFactory> ownedFactory, int32_t socketMode,
                           tolvex::HttpClientFactory tolvexHttpClientFactory,
                           ControllerSupportFactory signetSupport)
    : OVController(Parts::owned(std::move(ownedTime), std::move(ownedFactory)),
                   OVControllerPlatform{nullptr, nullptr, socketMode, tolvexHttpClientFactory,
                                        monotonicNanos, std::move(signetSupport)}) {}

OVController::OVController(Parts parts, const OVControllerPlatform& platform)
    : OVCommonDevice(std::move(parts), platform.socketMode, platform.monotonic),
      tolvexHttpClientFactory_(requireHttpClientFactory(platform.tolvexHttpClientFactory)),
      monotonic_(platform.monotonic ? platform.monotonic : MonotonicNanos(monotonicNanos)),
      localArtNet_(identity()),
      artNetDevices_(localArtNet_),
      artNet_(artNetDevices_, timeInterface(), socketManager()),
      universes_(&timeInterface()),
      rdmDevices_(monotonic_),
      rdm_(rdmDevices_, timeInterface()),
      rdmBridge_(&rdmDevices_),
      llrp_(socketManager(), timeInterface()),
      llrpBridge_(llrp_.targetTable()),
      coordinator_(monotonic_),
      pollManager_(monotonic_),
      tolvex_(std::make_unique<tolvex::TolvexManager>(tolvexClockOf(timeInterface(), monotonic_))),
      tolvexBridge_(std::make_unique<tolvex::TolvexUnifiedDeviceBridge>(tolvex_.get())) {
  initializeController(platform.signetSupport);
}

void OVController::initializeController(const ControllerSupportFactory& signetFactory) {
  const OVConfig& config = OVConfig::instance();
  watchdog_ = &TickWatchdog::instance();

  statistics_ = std::make_unique<ProtocolStatisticsCollector>(timeInterface(), &unified_);
  tolvexStatistics_ = std::make_unique<TolvexStatisticsAdapter>(*statistics_);
  artNet_.setStatisticsReporter(statistics_.get());
  llrp_.setStatisticsReporter(statistics_.get());
  rdmStatistics_ = std::make_unique<RdmStatisticsAdapter>(*statistics_);
  rdm_.setStatisticsReporter(rdmStatistics_.get());
  {
    const tolvex::TolvexManager::Lock guard = tolvex_->lock();
    tolvex_->statisticsReporter = tolvexStatistics_.get();
  }
  OVLOG(1).event("controller.device_registered").message("Local device registered");

  // While communication is paused the Art-Net side drops what it receives.
  artNetDevices_.setRdmEngine(&rdm_, [this] { return rdm_.getMode() != ProtocolMode::Disabled; });
  artNetDevices_.setRemoteDeviceManager(&artNet_.nodeTable());
  artNetDevices_.setPausedFlag(&communicationPaused_);
  artNet_.nodeTable().setShutdownFlag(&communicationPaused_);

  localArtNet_.addPort(localArtNetPort(), 1);
  artNetDevices_.getLocalDevice()->addPort(localArtNetPort(), 1);

  artNet_.setUnifiedDeviceManager(&unified_);
  rdmBridge_.setUnifiedDeviceManager(&unified_);
  rdmBridge_.setFieldChangedCallback(
      [this](const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t size) {
        if (artNet_.hasUnifiedDeviceHelper()) artNet_.handleRdmFieldResponse(uid, pid, data, size);
      });

  llrpBridge_.setUnifiedDeviceManager(&unified_);
  llrpBridge_.setRdmDeviceTable(&rdmDevices_);
  llrp_.probeReplyHandler().setDiscoveryObserver(&llrpBridge_);
  llrp_.rdmCommandHandler().setDiscoveryObserver(&llrpBridge_);
  llrp_.configure(config);
  llrp_.setProbeRequestObserver([this](const ConnectionInfo& connection, uint32_t transaction) {
    onLlrpProbeRequestSeen(connection, transaction);
  });
  llrp_.setProbeSentObserver([this](uint32_t transaction) { onLlrpProbeRequestSent(transaction); });
  llrp_.rdmCommandHandler().setRdmControllerManager(&rdm_);

  rdm_.dispatcher().addResponseListener(
      [this](const RdmResponseDetails& details) { onRdmResponse(details); });
  // A device that answers every poll is heard once per poll interval, which is longer than the
  // configured time-out: without this its record would time out between two polls.
  const int64_t rdmTimeoutMs = pollManager_.rdmSilenceLimitMs(config.getRdmTimeoutMs());
  rdmDevices_.setTimeoutMs(rdmTimeoutMs);
  OVLOG(1)
      .event("controller.poll.rdm_timeout")
      .metadata("timeoutMs", static_cast<long long>(rdmTimeoutMs))
      .message("RDM devices time out after their poll interval and the configured time-out");

  artNet_.setRdmDeviceFoundCallback([this](const RdmUid& uid) { onArtNetRdmDeviceFound(uid); });
  llrp_.targetTable().setChangeCallback([this](const RdmUid& uid) { onLlrpDeviceFound(uid); });

  // Registered before any port opens: a socket may deliver at once (a replay's first datagrams
  // are due the moment it opens), and a node's responders find the RDM engine through these.
  unified_.addProtocolManager(&artNet_);
  unified_.addProtocolManager(&rdm_);
  unified_.addProtocolManager(&llrp_);
  artNet_.init();

  sacnSocket_ = socketManager().openUdpSocket(kSacnPort);
  sacnRegistry_.setSocket(sacnSocket_);
  if (sacnSocket_ != nullptr) {
    sacnSocket_->setReceiveHandler(
        [this](ConnectionInfo& connection, std::span<const uint8_t> bytes) {
          onSacnDatagram(connection, bytes);
        });
  }

  universeInputs_.setArtNetPortsChanged(
      [this](const std::vector<uint16_t>& universes) { publishArtNetInputPorts(universes); });

  llrp_.init();

  coordinator_.registerProtocol(key(Protocol::ARTNET), &artNet_);
  coordinator_.registerProtocol(key(Protocol::RDM), &rdm_);
  coordinator_.registerProtocol(key(Protocol::LLRP), &llrp_);

  // Time-out, per-kind refresh intervals (at least 1 s) and the active interval, marked as
  // loaded so that the manager does not read them again itself.
  tolvex::applyTolvexConfiguration(*tolvex_, config);

  previousHttpClientFactory_ = tolvex::httpClientFactory();
  tolvex::setHttpClientFactory(tolvexHttpClientFactory_);

  tolvexBridge_->setUnifiedDeviceManager(&unified_);
  coordinator_.registerProtocol(key(Protocol::TOLVEX), tolvex_.get());

  unified_.withLock([&] { unified_.getRootDevice()->addDevice(Protocol::ARTNET, &localArtNet_); });
  OVLOG(1)
      .event("controller.device_registered")
      .metadata("protocol", "artnet")
      .message("Local device registered");

  const RdmUid localUid = rdmDevices_.localUid();
  if (signetFactory) signet_ = signetFactory();
  if (signet_) {
    signet_->initialize(
        timeInterface(), socketManager(), unified_, coordinator_, rdmDevices_,
        [this](const RdmUid& uid) { onSignetRdmDeviceFound(uid); },
        [this](std::span<const uint8_t> frame) { onSignetRdmFrame(frame); }, localUid);
  }

  unified_.withLock(
      [&] { unified_.getRootDevice()->addDevice(Protocol::RDM, rdmDevices_.getLocalDevice()); });
  OVLOG(1)
      .event("controller.device_registered")
      .metadata("protocol", "rdm")
      .message("Local device registered");

  llrp_.targetTable().setLocalIdentity(localUid, kLlrpCid);
  unified_.withLock([&] {
    unified_.getRootDevice()->addDevice(Protocol::LLRP, llrp_.targetTable().getLocalDevice());
  });
  OVLOG(1)
      .event("controller.device_registered")
      .metadata("protocol", "llrp")
      .message("Local device registered");
}

OVController::~OVController() {
  communicationPaused_.store(true);
  if (watchdog_ != nullptr) watchdog_->stop();
  // The Sig-Net support's dispatcher reads port 5683: it goes before the port is closed.
  signet_.reset();
  if (socketManager().findSocket(kSignetPort) != nullptr)
    socketManager().closeUdpSocket(kSignetPort);
  // The engines forget their sockets before the socket manager closes them.
  artNet_.closeSocket();
  socketManager().closeAll();
  sacnRegistry_.setSocket(nullptr);
  sacnSocket_ = nullptr;

  artNet_.setStatisticsReporter(nullptr);
  llrp_.setStatisticsReporter(nullptr);
  rdm_.setStatisticsReporter(nullptr);
  {
    const tolvex::TolvexManager::Lock guard = tolvex_->lock();
    tolvex_->statisticsReporter = nullptr;
  }

  // Another controller may have installed its own factory since; that one stays.
  if (tolvex::httpClientFactory() == tolvexHttpClientFactory_) {
    tolvex::setHttpClientFactory(previousHttpClientFactory_);
  }

  tolvexBridge_.reset();
  tolvex_.reset();
  // The unified device graph goes before the tables whose records it points at: detach them
  // while it still stands.
  artNet_.setUnifiedDeviceManager(nullptr);
  llrpBridge_.setUnifiedDeviceManager(nullptr);
  rdmDevices_.setUnifiedDeviceManager(nullptr);
}

void OVController::tick() {
  std::unique_lock lock(mutex_);
  const OVDiscoveryCoordinator::WindowFinished finished = coordinator_.tick(monotonic_());
  try {
    runTickLocked();
  } catch (...) {
    lock.unlock();
    if (finished) finished();
    throw;
  }
  lock.unlock();
  if (finished) finished();
}

template <class Step>
void OVController::timedStep(const char* protocol, Step&& step) {
  const int64_t start = monotonic_();
  step();
  const int64_t duration = monotonic_() - start;
  const int64_t budgetUs = maxStepUs_.load();
  if (duration <= budgetUs * 1000) return;
  OVLOG(3)
      .event("controller.watchdog.tick_exceeded")
      .metadata("protocol", protocol)
      .metadata("durationMs", static_cast<long long>(duration / 1'000'000))
      .metadata("maxUs", int32_t(budgetUs))
      .message("Tick step exceeded its budget");
}

void OVController::runTickLocked() {
  const int64_t tickStart = monotonic_();
  const bool tolvexEnabled =
      coordinator_.protocolMode(key(Protocol::TOLVEX)) != ProtocolMode::Disabled;

  if (communicationPaused_.load()) {
    if (tolvexEnabled) tolvex_->dispatchHttpCompletions();
    if (watchdog_ != nullptr) watchdog_->recordTick(tickStart);
    return;
  }

  timedStep("artnet", [&] { artNet_.tick(); });
  timedStep("sacn", [&] { socketManager().refreshBindings(); });
  timedStep("rdm", [&] {
    if (rdm_.getMode() != ProtocolMode::Passive) {
      rdmDevices_.checkDevicesForTimeouts(timeInterface().nowMicros());
    }
  });
  timedStep("llrp", [&] { llrp_.tick(); });
  if (signet_) timedStep("signet", [&] { signet_->tick(); });
  if (tolvexEnabled) timedStep("tolvex", [&] { tolvex_->tick(); });
  timedStep("universes", [&] { universes_.tick(); });
  // After the engines' time-outs: a full model frees the place of its device silent longest.
  unified_.makeRoomWhenFull();

  const int64_t now = monotonic_();
  pollManager_.setTransportActive(0, artRdmPollingAllowed());
  pollManager_.setTransportActive(1, llrpPollingAllowed());
  pollManager_.setTransportActive(2, signetPollingAllowed());
  applyPassiveTransportAllowances();
  pollManager_.checkPollingMode(now);
  const std::vector<OVPollManager::DuePoll> due = pollManager_.collectDuePolls(now);
  sendDueArtRdmPolls(due);
  sendDueLlrpPolls(due);
  if (signetPollingAllowed()) sendDueSignetPolls(due, now);

  if (tolvexEnabled && tolvex_->getMode() == ProtocolMode::Active) probeTolvexForNewIpDevices();
  if (statistics_) statistics_->tick();
  if (watchdog_ != nullptr) watchdog_->recordTick(tickStart);
}

void OVController::sendDueSignetPolls(const std::vector<OVPollManager::DuePoll>& due,
                                      int64_t /*now*/) {
  for (const OVPollManager::DuePoll& poll : due) {
    if (poll.transport != uint8_t(RdmTransport::SIGNET)) continue;
    std::array<uint8_t, kRdmBufferSize> buffer{};
    const std::span<uint8_t> frame = buildRdmGetRequest(poll, buffer);
    if (frame.empty()) continue;
    const uint16_t sequence = nextSignetSequence();
    if (!signet_ || !signet_->sendRdmNow(poll.uid, frame, sequence)) continue;
    pollManager_.onRequestSent(poll.uid, uint8_t(RdmTransport::SIGNET), poll.pid, monotonic_(),
                               poll.argument);
  }
}

bool OVController::artRdmPollingAllowed() const {
  return artNet_.getMode() == ProtocolMode::Active && rdm_.getMode() == ProtocolMode::Active;
}

bool OVController::llrpPollingAllowed() const {
  return llrp_.getMode() == ProtocolMode::Active && rdm_.getMode() == ProtocolMode::Active;
}

bool OVController::signetPollingAllowed() const {
  return signet_ != nullptr && signet_->isActive() && rdm_.getMode() == ProtocolMode::Active;
}

bool OVController::isKnownLlrpTarget(const RdmUid& uid) {
  return llrp_.targetTable().copyRemoteDevice(uid).has_value();
}

void OVController::startTickWatchdog() {
  if (watchdog_ == nullptr) watchdog_ = &TickWatchdog::instance();
  watchdog_->start();
}

void OVController::suspendTickMonitoring() {
  communicationPaused_.store(true);
  // A tick under way ends before this returns; the next one is already a paused one.
  { std::lock_guard wait(mutex_); }
  if (watchdog_ != nullptr) watchdog_->suspendMonitoring();
}

void OVController::resumeTickMonitoring() {
  communicationPaused_.store(false);
  if (watchdog_ != nullptr) watchdog_->resumeMonitoring();
}

void OVController::startDiscoveryWindow(int64_t durationNanos, bool promotePassive) {
  std::lock_guard lock(mutex_);
  coordinator_.startDiscoveryWindow(durationNanos, promotePassive);
}

void OVController::stopDiscoveryWindow() {
  OVDiscoveryCoordinator::WindowFinished finished;
  {
    std::lock_guard lock(mutex_);
    finished = coordinator_.stopDiscoveryWindow();
  }
  if (finished) finished();
}

void OVController::setDiscoveryWindowFinishedCallback(
    OVDiscoveryCoordinator::WindowFinished callback) {
  std::lock_guard lock(mutex_);
  coordinator_.setWindowFinishedCallback(std::move(callback));
}

void OVController::setProtocolMode(uint8_t protocol, ProtocolMode mode) {
  std::lock_guard lock(mutex_);
  coordinator_.setConfiguredMode(protocol, mode);
}

OVController::TickGuard& OVController::TickGuard::operator=(TickGuard&& other) noexcept {
  if (this != &other) {
    release();
    keep_ = std::move(other.keep_);
    tick_ = std::move(other.tick_);
    intakes_ = std::move(other.intakes_);
  }
  return *this;
}

void OVController::TickGuard::release() {
  while (!intakes_.empty()) intakes_.pop_back();
  if (tick_.owns_lock()) tick_.unlock();
  tick_ = {};
  keep_.clear();
}

OVController::TickGuard OVController::lockTick() {
  TickGuard guard;
  guard.tick_ = std::unique_lock(mutex_);
  for (uint16_t port : kIntakePorts) {
    std::shared_ptr<IntakeLock> intake = socketManager().intakeLock(port);
    if (intake == nullptr) continue;
    guard.keep_.push_back(intake);
    guard.intakes_.emplace_back(*intake);
  }
  return guard;
}

ProtocolMode OVController::protocolMode(uint8_t protocol) const {
  return coordinator_.protocolMode(protocol);
}

void OVController::setTolvexEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    coordinator_.setConfiguredMode(key(Protocol::TOLVEX),
                                   enabled ? ProtocolMode::Active : ProtocolMode::Disabled);
  }
  // Under the Tolvex manager's own lock, which comes after the controller mutex.
  if (!enabled) tolvex_->clearDevices();
}

bool OVController::isTolvexEnabled() const {
  return coordinator_.protocolMode(key(Protocol::TOLVEX)) != ProtocolMode::Disabled;
}

void OVController::refreshTolvexDevice(const std::string& ip) {
  if (isTolvexEnabled()) tolvex_->refreshDevices(ip);
}

void OVController::applySignetSettings(const SignetSettings& settings) {
  if (signet_) signet_->applySettings(settings);
}

void OVController::enterRdmBurstMode() { pollManager_.enterBurstMode(monotonic_()); }

void OVController::requestSensorRefresh(const RdmUid& uid, bool allowPassive) {
  pollManager_.requestSensorRefresh(uid, allowPassive, monotonic_());
}

std::vector<OVPollManager::SensorSample> OVController::sensorHistory(const RdmUid& uid,
                                                                     uint8_t sensor) const {
  return pollManager_.sensorHistory(uid, sensor);
}

void OVController::clearRdmPolling() { pollManager_.clear(); }

void OVController::setSensorPollingInterval(OVPollManager::SensorPollingSetting setting) {
  pollManager_.setSensorPollingInterval(setting);
}

void OVController::setAllowPassiveTransport(bool allowed) {
  allowPassiveTransport_.store(allowed);
  applyPassiveTransportAllowances();
}

// Sig-Net (transport 2) has no passive allowance.
void OVController::applyPassiveTransportAllowances() {
  const bool allowed = allowPassiveTransport_.load() && rdm_.getMode() != ProtocolMode::Disabled;
  pollManager_.setPassiveTransportAllowed(0, allowed && artNet_.getMode() == ProtocolMode::Passive);
  pollManager_.setPassiveTransportAllowed(1, allowed && llrp_.getMode() == ProtocolMode::Passive);
}

namespace {

// One table of devices lists up to 200 UIDs and anyone can send one: a crowd of new UIDs is
// noted in part, with the count held back.
void noteControllerUidFound(LogRateLimiter& notes, const char* event, const char* text,
                            const RdmUid& uid) {
  if (const auto heldBack = notes.admit()) {
    OVLOG(1).event(event).metadata("uid", uid).metadata("suppressed", *heldBack).message(text);
  }
}

}  // namespace

void OVController::onArtNetRdmDeviceFound(const RdmUid& uid) {
  static LogRateLimiter artNetFoundNotes(LogRateLimiter::kDefaultIntervalNanos, 40);
  noteControllerUidFound(artNetFoundNotes, "protocol.artnet.device_found",
                         "Art-Net RDM device found", uid);
  pollManager_.ensurePoller(uid, artNet_.nodeTable().hasTodEntry(uid), isKnownLlrpTarget(uid),
                            std::nullopt);
}

void OVController::onLlrpDeviceFound(const RdmUid& uid) {
  static LogRateLimiter llrpFoundNotes(LogRateLimiter::kDefaultIntervalNanos, 40);
  noteControllerUidFound(llrpFoundNotes, "protocol.llrp.device_found", "LLRP device found", uid);
  pollManager_.ensurePoller(uid, artNet_.nodeTable().hasTodEntry(uid), isKnownLlrpTarget(uid),
                            std::nullopt);
}

void OVController::onSignetRdmDeviceFound(const RdmUid& uid) {
  pollManager_.ensurePoller(uid, artNet_.nodeTable().hasTodEntry(uid), isKnownLlrpTarget(uid),
                            true);
}

// An RDM answer carried by Sig-Net, from its start code on, into this controller's RDM
// engine; a dispatched answer marks its sender seen.
void OVController::onSignetRdmFrame(std::span<const uint8_t> frame) {
  RdmFrame reply{};
  RdmDispatchResult result;
  result.response = &reply;
  rdm_.receiveAnswer(frame, result, RdmTransport::SIGNET);
}

void OVController::onLlrpProbeRequestSeen(const ConnectionInfo& connection, uint32_t transaction) {
  const IPv4 source = connection.sourceIp;
  const IPv4 receivedOn = connection.link != nullptr ? connection.link->getIp() : IPv4();
  if (isLocalOrIgnoredAddress(source, receivedOn)) return;
  ExternalControllerTracker& tracker = ExternalControllerTracker::instance();
  std::lock_guard lock(tracker.mutex());
  const int64_t now = monotonic_();
  tracker.expireSources(now);
  if (tracker.ownProbeTransactions().count(transaction) != 0) return;  // our own probe
  tracker.touchController(ControllerProtocol::Llrp, source, now, 0);
}

void OVController::onLlrpProbeRequestSent(uint32_t transaction) {
  ExternalControllerTracker& tracker = ExternalControllerTracker::instance();
  std::lock_guard lock(tracker.mutex());
  auto& own = tracker.ownProbeTransactions();
  own[transaction] = monotonic_();
  if (own.size() <= kOwnProbeTransactions) return;
  auto oldest = own.begin();
  for (auto it = own.begin(); it != own.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  own.erase(oldest);
}

void OVController::onSacnDatagram(const ConnectionInfo& connection,
                                  std::span<const uint8_t> bytes) {
  sacnDispatcher_.handleBuffer(bytes.data(), bytes.size(), connection);
}

bool OVController::addUniverseTap(UniverseAddress address, UniverseGraphNode* node) {
  return universeInputs_.addUniverseTap(address, node);
}

void OVController::removeUniverseTap(UniverseAddress address, UniverseGraphNode* node) {
  universeInputs_.removeUniverseTap(address, node);
}

UniverseOwner* OVController::findOrCreateUniverseInput(UniverseAddress address) {
  return universeInputs_.findOrCreateUniverseInput(address);
}

bool OVController::releaseUniverseInput(UniverseAddress address) {
  return universeInputs_.releaseUniverseInput(address);
}

bool OVController::TickLockedTaps::addUniverseTap(UniverseAddress address,
                                                  UniverseGraphNode* node) {
  const TickGuard tick = controller_.lockTick();
  return controller_.addUniverseTap(address, node);
}

void OVController::TickLockedTaps::removeUniverseTap(UniverseAddress address,
                                                     UniverseGraphNode* node) {
  const TickGuard tick = controller_.lockTick();
  controller_.removeUniverseTap(address, node);
}

bool OVController::SignetUniverses::attachUniverse(uint16_t universe, UniverseInput& input) {
  return controller_.signet_ && controller_.signet_->subscribePreview(universe, input);
}

bool OVController::SignetUniverses::subscribeUniverse(uint16_t universe, UniverseInput& input) {
  return controller_.signet_ && controller_.signet_->subscribeLevels(universe, input);
}

void OVController::SignetUniverses::detachUniverse(uint16_t universe) {
  if (controller_.signet_) controller_.signet_->unsubscribePreview(universe);
}

void OVController::SignetUniverses::unsubscribeUniverse(uint16_t universe) {
  if (controller_.signet_) controller_.signet_->unsubscribeLevels(universe);
}

// Bind indexes 2 to 8 of the controller's own Art-Net record: one output port per tapped
// Art-Net universe, in input-table order and without gaps.
void OVController::publishArtNetInputPorts(const std::vector<uint16_t>& universes) {
  ArtNetDeviceInfo& local = *artNetDevices_.getLocalDevice();
  for (uint8_t bind = kFirstPublishedBindIndex; bind <= kLastPublishedBindIndex; ++bind)
    local.bindIndexes.removeKey(bind);
  uint8_t bind = kFirstPublishedBindIndex;
  for (uint16_t universe : universes) {
    ArtNetPort port;
    port.direction = ArtNetPort::Output;
    port.portType = ArtPollReplyMembers::PORT_TYPE_OUTPUT;
    port.portAddressBase = uint16_t(universe & 0x7FF0);
    port.swOut = uint16_t(universe & 0x0F);
    if (local.addPort(port, bind)) {
      if (ArtPollReplyMembers* reply = local.bindIndexes.findValue(bind))
        reply->setShortName("Art-Net " + std::to_string(universe));
    }
    ++bind;
  }
}

namespace {

// The maker id of the first of the Art-Net, RDM and LLRP records the device has; a node's
// record gives its ESTA code, the others the RDM UID's manufacturer.
std::optional<uint16_t> makerIdOf(const UnifiedDevice& device) {
  using Protocol = UnifiedDevice::Protocol;
  if (const util::DeviceInfoBase* record = device.getDeviceInfo(Protocol::ARTNET)) {
    const auto* node = dynamic_cast<const ArtNetDeviceInfo*>(record);
    if (node == nullptr) return std::nullopt;
    return node->estaManufacturer;
  }
  if (device.hasProtocol(Protocol::RDM) || device.hasProtocol(Protocol::LLRP)) {
    return device.getId().getRdmUid().manufacturerId;
  }
  return std::nullopt;
}

}  // namespace

bool OVController::isTolvexFamilyMaker(uint16_t makerId) {
  // The probe runs every tick over every device: one name look-up per maker id seen.
  if (const auto known = tolvexMakers_.find(makerId); known != tolvexMakers_.end()) {
    return known->second;
  }
  const std::string name = StringFunctions::toLower(estaManufacturerName(makerId));
  const bool family =
      name.find("tolvex") != std::string::npos || name.find("havrel lighting") != std::string::npos;
  tolvexMakers_.emplace(makerId, family);
  return family;
}

void OVController::probeTolvexForNewIpDevices() {
  if (!isTolvexEnabled()) return;
  // Addresses only, gathered under the graph's lock; the Tolvex manager (whose lock comes
  // before the graph's) is asked after it is released.
  std::vector<IPv4> candidates;
  {
    // A node's maker id is in its Art-Net record, which that port's receive handlers write.
    const std::shared_ptr<IntakeLock> intake = socketManager().intakeLock(artnet::ARTNET_PORT);
    std::lock_guard hold(*intake);
    unified_.forEachDevice([&](UnifiedDevice& device) {
      const IPv4 ip = device.getId().getIp();
      if (ip.isEmpty()) return true;
      const std::optional<uint16_t> maker = makerIdOf(device);
      if (maker && isTolvexFamilyMaker(*maker)) candidates.push_back(ip);
      return true;
    });
  }
  if (candidates.empty()) return;

  OVNetworkLinkManagerInterface* links = OVNetworkLinkManagerInterface::getInstance();
  const OVNetworkLinkManagerInterface::LinkList all =
      links != nullptr ? links->getAllLinks() : OVNetworkLinkManagerInterface::LinkList{};
  for (const IPv4 ip : candidates) {
    if (links != nullptr) {
      const bool local = std::any_of(all.begin(), all.end(), [ip](OVNetworkLinkInterface* link) {
        if (link == nullptr) return false;
        const uint32_t mask = link->getSubnetMask().value();
        const uint32_t address = link->getIp().value();
        return mask != 0 && address != 0 && (mask & address) == (mask & ip.value());
      });
      if (!local) continue;
    }
    const std::string text = StringFunctions::ipv4ToString(ip);
    if (tolvex_->hasDevice(text)) continue;
    if (tolvex_->addDevice(text, 80, "") != nullptr) {
      OVLOG(1).event("protocol.tolvex.probe").metadata("ip", text).message("Tolvex node probed");
    }
  }
}
