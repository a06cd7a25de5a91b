#include "ArtNetControllerManager.h"

#include <mutex>

#include "IStatisticsReporter.h"
#include "OVConfig.h"
#include "OVLogging.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

namespace {
const OVConfig& configOf(const ArtNetControllerOptions& options) {
  return options.config != nullptr ? *options.config : OVConfig::instance();
}
}  // namespace

ArtNetControllerManagerStorage::ArtNetControllerManagerStorage(
    const OVConfig& config, const ArtNetControllerOptions& options)
    : config(config),
      // The engine's scheduler does not exist yet; the engine hands it over.
      nodes(nullptr, &config),
      poll(options.tracker),
      pollReply(&nodes),
      dmx(options.observed, options.tracker),
      todRequest(&nodes),
      todData(&nodes),
      todControl(&nodes),
      ipProgReply(&nodes),
      handlerTable{&poll,       &pollReply, &diagData,   &dmx, &sync,
                   &todRequest, &todData,   &todControl, &rdm, &ipProgReply},
      tree(nodes) {}

ArtNetControllerManager::ArtNetControllerManager(ArtNetDeviceInfoManager& devices,
                                                 OVSystemTimeInterface& clock,
                                                 OVSocketManager& sockets,
                                                 const ArtNetControllerOptions& options)
    : ArtNetControllerManagerStorage(configOf(options), options),
      ArtNetManager<0, 10>(devices, clock, sockets, handlerTable,
                           configOf(options).getArtnetMinPacketDelayPerIpMs(), options.links) {
  nodes.setScheduler(&scheduler_);
  nodes.setTimeInterface(&clock);
  // Each forward hands the bridge the current rdmDeviceFound first; they run with the node
  // table's mutex held, under which the bridge is replaced.
  nodes.setDeviceSeenCallback(
      [this](const ArtNetDeviceIdentifier& id, ArtNetRemoteDeviceInfo& record) {
        if (!bridge) return;
        bridge->setRdmDeviceFoundCallback(rdmDeviceFound);
        bridge->createOrUpdateUnifiedDevicePortsForDevice(id, record);
      });
  nodes.setIpChangedCallback([this](IPv4 oldIp, IPv4 newIp) {
    if (!bridge) return;
    bridge->setRdmDeviceFoundCallback(rdmDeviceFound);
    bridge->handleIpChange(oldIp, newIp);
  });
  nodes.setTodEntryChangedCallback(
      [this](const RdmUid& uid, const ArtNetTodEntry& route, const RdmUid& gatewayUid) {
        if (!bridge) return;
        bridge->setRdmDeviceFoundCallback(rdmDeviceFound);
        bridge->createUnifiedDeviceForRdmDevice(uid, route, gatewayUid);
      });
  if (!config.getArtnetEnabled()) {
    OVPLOG_INFO << "ArtNet is disabled by configuration.";
    return;
  }
  initializeLocalDevice();
  configureArtPollScheduling();
}

ArtNetControllerManager::~ArtNetControllerManager() {
  // No datagram may reach the handlers or the bridge while they go.
  closeSocket();
  auto guard = nodes.lock();
  bridge.reset();
}

void ArtNetControllerManager::initializeLocalDevice() {
  OVPLOG_INFO << "ArtNetControllerManager::initializeLocalDevice() called - initializing with "
                 "basic controller info";
  ArtPollReplyMembers own = ArtPollReplyMembers::empty();
  own.data[ArtPollReplyMembers::BIND_INDEX] = 1;
  own.data[ArtPollReplyMembers::STYLE] = artnet::STYLE_CONTROLLER;
  own.setShortName(OWN_NAME);
  own.setLongName(OWN_NAME);
  ArtNetConnectionInfo connection;
  connection.sourceIp = devices_.localDevice().network.ip;
  connection.sourcePort = artnet::ARTNET_PORT;
  nodes.setLocalDevice(own, connection);
  OVPLOG_INFO << "ArtNet local device initialized with BindIndex 1 and IP: "
              << StringFunctions::ipv4ToString(connection.sourceIp);
}

void ArtNetControllerManager::configureArtPollScheduling() {
  if (artPollId >= 0) {
    scheduler_.removeRecurring(artPollId);
    artPollId = -1;
  }
  if (!config.getArtnetArtpollEnabled()) {
    OVPLOG_INFO << "ArtPoll disabled by configuration";
    return;
  }
  if (mode != ProtocolMode::Active) return;
  const int32_t intervalMs = config.getArtnetArtpollIntervalMs();
  const ArtNetDeviceInfo& local = devices_.localDevice();
  artPollId = scheduler_.addRecurringArtPoll(uint64_t(intervalMs) * 1000, local.network.broadcast,
                                             0, artnet::ART_POLL_DEFAULT_DIAG_PRIORITY,
                                             local.estaManufacturer, local.oem);
  if (artPollId < 0) return;
  OVPLOG_INFO << "ArtPoll enabled with interval: " << intervalMs << "ms";
}

void ArtNetControllerManager::tick() {
  ArtNetManager<0, 10>::tick();
  removeTimeoutedDevices(clock_.nowMicros());
}

void ArtNetControllerManager::removeTimeoutedDevices(int64_t now) {
  if (mode == ProtocolMode::Passive) return;
  // Expiry may erase records: no datagram of the port may be using them meanwhile.
  std::shared_ptr<IntakeLock> intake = sockets_.intakeLock(artnet::ARTNET_PORT);
  std::lock_guard guard(*intake);
  nodes.checkDevicesForTimeouts(now);
}

void ArtNetControllerManager::setMode(ProtocolMode next) {
  if (next == mode) return;
  mode = next;
  configureArtPollScheduling();
  if (next == ProtocolMode::Disabled) {
    closeSocket();
  } else if (sockets_.findSocket(artnet::ARTNET_PORT) == nullptr) {
    init();
  }
}

void ArtNetControllerManager::clearDevices() {
  // Records leave the table only where no datagram of the port can be using them.
  std::shared_ptr<IntakeLock> intake = sockets_.intakeLock(artnet::ARTNET_PORT);
  std::lock_guard guard(*intake);
  nodes.clearRemoteDevices();
}

void ArtNetControllerManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) {
  const bool wasOpen = isOpen();
  if (wasOpen) closeSocket();
  {
    auto guard = nodes.lock();
    unified = manager;
    nodes.setUnifiedDeviceManager(manager);
    bridge.reset();
    if (manager != nullptr) {
      bridge = std::make_unique<ArtNetUnifiedDeviceHelper>(*manager, nodes);
      bridge->setRdmDeviceFoundCallback(rdmDeviceFound);
    }
  }
  if (wasOpen && manager != nullptr) init();
}

void ArtNetControllerManager::setRdmDeviceFoundCallback(
    ArtNetUnifiedDeviceHelper::RdmDeviceFound callback) {
  auto guard = nodes.lock();
  rdmDeviceFound = callback;
  nodes.setRdmDeviceFoundCallback(callback);
  if (bridge) bridge->setRdmDeviceFoundCallback(std::move(callback));
}

void ArtNetControllerManager::handleRdmFieldResponse(const RdmUid& uid, uint16_t pid,
                                                     const void* data, size_t size) {
  auto guard = nodes.lock();
  if (bridge) bridge->handleRdmFieldResponse(uid, pid, data, size);
}

bool ArtNetControllerManager::hasUnifiedDeviceHelper() {
  auto guard = nodes.lock();
  return bridge != nullptr;
}

void ArtNetControllerManager::setStatisticsReporter(IStatisticsReporter* statistics) {
  for (ArtNetHandler* handler : std::initializer_list<ArtNetHandler*>{
           &poll, &pollReply, &ipProgReply, &rdm, &todRequest, &todData})
    handler->setStatisticsReporter(statistics);
  scheduler_.setStatisticsReporter(statistics);
}
