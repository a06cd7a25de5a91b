#include "RuntimeServicesFactory.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "ArtNetCommandRunner.h"
#include "ArtNetPacketSender.h"
#include "ArtNetSender.h"
#include "CommandAuditLog.h"
#include "CommandCoordinator.h"
#include "DeviceProfileRegistry.h"
#include "DmxUniverseMonitor.h"
#include "IDeviceController.h"
#include "IDeviceUpdateEventPublisher.h"
#include "IDmxLiveDevices.h"
#include "INetworkLiveProvider.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "Keldra.h"
#include "MarlixRuntimeServices.h"
#include "NetworkController.h"
#include "OVConfig.h"
#include "OVController.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"
#include "ObservedUniverseRegistry.h"
#include "OvArtNetGateway.h"
#include "OvNetworkManagers.h"
#include "OvRdmGateway.h"
#include "OvTolvexGateway.h"
#include "PropertyUpdateTracker.h"
#include "RdmCommandRunner.h"
#include "RdmPacketSender.h"
#include "RdmSender.h"
#include "RuntimeEventPublishers.h"
#include "RuntimeTickThread.h"
#include "ServerSettingsReaders.h"
#include "ServerStateRepository.h"
#include "SignetSettings.h"
#include "StringFunctions.h"
#include "TolvexCommandRunner.h"
#include "websocket/IWsBroadcaster.h"
#include "websocket/IWsSubscriptionStore.h"
#include "websocket/WsEnvelope.h"

namespace mx::runtime {

namespace {

constexpr uint16_t kLocalManufacturer = 0x7FF7;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

void logInfo(const char* text) {
  OVLogging::LogBuilder(__FILE__, "ServerBootstrap::createRuntimeServices", __LINE__)
      .withLevel(2)
      .message(text);
}

void warnWrongType(const char* key) {
  OVLogging::LogBuilder(__FILE__, "ServerBootstrap::createRuntimeServices", __LINE__)
      .withLevel(3)
      .metadata("key", key)
      .message("Ignoring server setting of the wrong type");
}

// The DMX monitor reads the front end's subscriptions and sends through its broadcaster.
class MonitorSubscriptions : public ::IWsSubscriptionStore {
 public:
  explicit MonitorSubscriptions(std::shared_ptr<ws::IWsSubscriptionStore> store)
      : store_(std::move(store)) {}
  std::vector<std::string> subscribers(const std::string& topic) const override {
    return store_ ? store_->subscribers(topic) : std::vector<std::string>{};
  }

 private:
  std::shared_ptr<ws::IWsSubscriptionStore> store_;
};

class MonitorBroadcaster : public ::IWsBroadcaster {
 public:
  explicit MonitorBroadcaster(std::shared_ptr<ws::IWsBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}
  void broadcast(const std::string& text, const std::vector<std::string>& sessionIds) override {
    if (broadcaster_) broadcaster_->broadcast(sessionIds, text);
  }

 private:
  std::shared_ptr<ws::IWsBroadcaster> broadcaster_;
};

// A runtime that starts again (a rig closed and opened) brings a new monitor: every session
// that followed a universe keeps following it there. One the new monitor refuses is taken out
// of the store and told why, so it knows to subscribe again.
void resumeUniverseSubscriptions(ws::IWsSubscriptionStore& store, DmxUniverseMonitor& monitor,
                                 ws::IWsBroadcaster* broadcaster) {
  for (const std::string& topic : store.topics()) {
    if (!DmxUniverseMonitor::isUniverseTopic(topic)) continue;
    for (const std::string& session : store.subscribers(topic)) {
      const DmxUniverseMonitor::SubscriptionResult result = monitor.subscribe(topic, session);
      if (result.ok) continue;
      store.unsubscribe(topic, session);
      const std::string code = result.code.empty() ? "BAD_SUBSCRIPTION" : result.code;
      const std::string message =
          (result.message.empty() ? std::string("Failed to monitor DMX universe")
                                  : result.message) +
          " after the runtime restarted; subscribe again";
      OVLOG(3)
          .sessionId(session)
          .metadata("topic", topic)
          .metadata("code", code)
          .message("DMX universe subscription ended with the runtime");
      if (broadcaster != nullptr)
        broadcaster->broadcast({session}, ws::makeErrorEnvelope("", topic, code, message));
    }
  }
}

// The DMX overview reads the device ids and port universes of the network API's cached reply.
class MonitorLiveDevices : public IDmxLiveDevices {
 public:
  explicit MonitorLiveDevices(INetworkLiveProvider* api) : api_(api) {}
  std::shared_ptr<const NetworkLiveData> getLiveData() override {
    auto reply = api_ ? api_->getLiveData() : nullptr;
    if (!reply || !reply->dataIsSet()) return nullptr;
    auto live = std::make_shared<NetworkLiveData>();
    for (const auto& row : reply->getData().getDevices()) {
      NetworkLiveDevice device;
      device.id = row.getId();
      for (const auto& port : row.getPorts())
        device.ports.push_back(NetworkLivePort{port.getProtocol(), port.getUniverse()});
      live->devices.push_back(std::move(device));
    }
    return live;
  }

 private:
  INetworkLiveProvider* api_;
};

void applyProtocolModes(OVController& controller, const nlohmann::json& settings,
                        mx::signet_credentials::ISignetCredentialStore* credentials) {
  constexpr uint8_t kArtNet = 2, kRdm = 1, kLlrp = 4, kTolvex = 7, kSignet = 8;
  for (uint8_t code : {kArtNet, kRdm, kLlrp, kTolvex, kSignet}) {
    int32_t mode = readProtocolMode(settings, code, 0);
    if (code == kSignet && mode != 2 && !validateSignetSettings(settings, credentials)) mode = 1;
    controller.setProtocolMode(code, static_cast<ProtocolMode>(mode));
  }
}

}  // namespace

RdmUid localRdmUid(const std::string& installId) {
  const uint32_t crc = ::computeCrc32(std::string_view(installId));
  return RdmUid(kLocalManufacturer, crc == 0 ? 1u : crc);
}

SensorPollingChoice readSensorPolling(const nlohmann::json& settings) {
  SensorPollingChoice choice;
  if (!settings.is_object()) return choice;
  const auto server = settings.find("server");
  if (server == settings.end() || !server->is_object()) return choice;
  const auto polling = server->find("sensorPolling");
  if (polling == server->end() || !polling->is_object()) return choice;
  choice.present = true;

  std::string mode = "on_demand";
  if (const auto it = polling->find("mode"); it != polling->end()) {
    if (it->is_string())
      mode = it->get<std::string>();
    else
      warnWrongType("server.sensorPolling.mode");
  }
  if (mode == "interval") {
    int64_t seconds = 60;
    if (const auto it = polling->find("intervalSeconds"); it != polling->end()) {
      if (it->is_number_integer())
        seconds = it->get<int64_t>();
      else
        warnWrongType("server.sensorPolling.intervalSeconds");
    }
    if (seconds == 10 || seconds == 60 || seconds == 900 || seconds == 1800)
      choice.intervalSeconds = static_cast<uint64_t>(seconds);
  }
  if (const auto it = polling->find("allowPassiveTransport"); it != polling->end()) {
    if (it->is_boolean())
      choice.allowPassiveTransport = it->get<bool>();
    else
      warnWrongType("server.sensorPolling.allowPassiveTransport");
  }
  return choice;
}

std::shared_ptr<MarlixRuntimeServices> createRuntimeServices(const RuntimeFactoryInputs& in) {
  if (!in.providers || !in.options || !in.config || !in.applyStartupSettings ||
      !in.makeDeviceController)
    throw std::invalid_argument("Runtime factory inputs are incomplete");
  const ServerPlatformProviders& providers = *in.providers;

  logInfo("Starting Marlix runtime");
  auto services = std::make_shared<MarlixRuntimeServices>();

  logInfo("Creating NetworkLinkManager");
  if (providers.createNetworkLinkManager)
    services->networkLinkManager = providers.createNetworkLinkManager();
  if (!services->networkLinkManager)
    throw std::runtime_error("Network-link-manager provider returned null");
  (void)services->networkLinkManager->getNetworkLinks();

  const nlohmann::json settings = in.applyStartupSettings(*services->networkLinkManager);

  if (providers.createController)
    services->controller = providers.createController(*in.options, *in.config);
  if (!services->controller) throw std::runtime_error("Controller provider returned null");
  OVController& controller = *services->controller;

  const RdmUid uid = localRdmUid(in.installId);
  controller.rdmDevices().setLocalUid(uid);
  controller.artNetDeviceInfoManager().getLocalDevice()->defaultResponderUid = uid;
  OVLogging::LogBuilder(__FILE__, "ServerBootstrap::createRuntimeServices", __LINE__)
      .withLevel(2)
      .metadata("rdmUid", StringFunctions::rdmUidToString(uid))
      .message("Local RDM UID initialized");

  controller.startTickWatchdog();

  if (std::optional<SignetSettings> signet = parseSignetSettings(settings, in.credentials))
    controller.applySignetSettings(*signet);
  applyProtocolModes(controller, settings, in.credentials);

  const SensorPollingChoice polling = readSensorPolling(settings);
  if (polling.present) {
    if (polling.intervalSeconds)
      controller.setSensorPollingInterval({*polling.intervalSeconds, true});
    controller.setAllowPassiveTransport(polling.allowPassiveTransport);
  }

  logInfo("Initializing NetworkController");
  std::optional<ServerState> savedState;
  {
    ServerStateRepository repository(Keldra::instance());
    if (!repository.loadServerState(OVLogging::LogSession::instance().activeRigId(), savedState)) {
      OVLogging::LogBuilder(__FILE__, "ServerBootstrap::createRuntimeServices", __LINE__)
          .withLevel(3)
          .message("Unable to load previous server state from persistence repository");
      savedState.reset();
    }
  }

  auto managers = std::make_shared<OvNetworkManagers>(controller);
  services->networkManagers = managers;
  std::shared_ptr<NetworkController> network = NetworkController::createProduction(
      *managers, savedState, providers.resolveDeviceId ? providers.resolveDeviceId : nullptr);
  services->networkController = network;
  services->saveServerState = [weak = std::weak_ptr<NetworkController>(network)] {
    if (auto held = weak.lock()) held->saveServerState(ServerStateSaveReason::User);
  };
  if (ProtocolStatisticsCollector* statistics = controller.statistics()) {
    statistics->setOnStatisticsLogged([weak = std::weak_ptr<NetworkController>(network)] {
      if (auto held = weak.lock()) held->printStatus();
    });
  }
  network->refreshNetworkInterfaces();
  if (providers.onNetworkControllerCreated) providers.onNetworkControllerCreated(services);
  logInfo("NetworkController initialized");

  RuntimePipeline pipeline;
  pipeline.networkManagers = managers;
  pipeline.networkController = network;
  pipeline.profiles = std::make_shared<DeviceProfileRegistry>();
  auto auditLog =
      std::make_shared<CommandAuditLog>((OVLogging::logDirectory() / "commands.log").string());
  pipeline.coordinator = std::make_shared<CommandCoordinator>();
  services->shutdownCommands = [coordinator = pipeline.coordinator] { coordinator->shutdown(); };
  pipeline.tracker =
      std::make_shared<PropertyUpdateTracker>(network->deviceRegistry(), network->activityLogger());
  pipeline.tracker->setAuditLog(auditLog.get());

  auto artNetGateway = std::make_shared<OvArtNetGateway>(&controller);
  auto rdmGateway = std::make_shared<OvRdmGateway>(&controller);
  auto tolvexGateway = std::make_shared<OvTolvexGateway>(&controller);
  auto artNetPackets = std::make_shared<ArtNetPacketSender>(*artNetGateway);
  auto artNetSender = std::make_shared<ArtNetSender>(*artNetPackets);
  network->networkUpdater().setArtNetPacketSender(artNetPackets.get());
  auto rdmPackets = std::make_shared<RdmPacketSender>(*rdmGateway);
  auto rdmSender =
      std::make_shared<RdmSender>(*rdmGateway, *rdmGateway, *rdmPackets, *pipeline.coordinator);
  pipeline.artNetRunner = std::make_shared<ArtNetCommandRunner>(
      *artNetSender, *pipeline.coordinator, network->deviceRegistry());
  pipeline.rdmRunner =
      std::make_shared<RdmCommandRunner>(*rdmGateway, *rdmSender, *pipeline.coordinator);
  pipeline.tolvexRunner =
      std::make_shared<TolvexCommandRunner>(*tolvexGateway, *pipeline.coordinator);

  services->deviceController = in.makeDeviceController(pipeline);
  if (!services->deviceController)
    throw std::runtime_error("Device-controller factory returned null");
  if (in.setRegistries) {
    // Aliasing references: a live-data build that holds one keeps the controller alive.
    in.setRegistries(
        std::shared_ptr<IProtocolErrorRegistry>(network, &network->protocolErrorRegistry()),
        std::shared_ptr<IPortConflictRegistry>(network, &network->portConflictRegistry()));
    services->releaseRegistries = [set = in.setRegistries] { set(nullptr, nullptr); };
  }

  std::shared_ptr<IDeviceUpdateEventPublisher> updatePublisher;
  if (in.makeDeviceUpdatePublisher) {
    updatePublisher = in.makeDeviceUpdatePublisher();
    pipeline.tracker->setEventPublisher(updatePublisher);
  }

  auto monitorSubscriptions = std::make_shared<MonitorSubscriptions>(in.subscriptions);
  auto monitorBroadcaster = std::make_shared<MonitorBroadcaster>(in.broadcaster);
  auto monitorLive = std::make_shared<MonitorLiveDevices>(in.liveProvider);
  DmxUniverseMonitor::Collaborators collaborators;
  collaborators.live = monitorLive.get();
  collaborators.taps = &controller;
  collaborators.subscriptions = monitorSubscriptions.get();
  collaborators.broadcaster = monitorBroadcaster.get();
  collaborators.history = in.universeHistory;
  // The overview's rows of universes heard on the network, whoever watches them.
  collaborators.observed = &ObservedUniverseRegistry::instance();
  DmxUniverseMonitor::Options monitorOptions;
  monitorOptions.universePublishIntervalMs = 50;
  monitorOptions.workerPeriodMs = 100;
  monitorOptions.overviewIntervalMs = 1000;
  monitorOptions.universeCapacity = 1024;
  monitorOptions.sessionLimit = 64;
  monitorOptions.historyDebounceMs = in.options->historyDebounceMs;
  services->dmxUniverseMonitor =
      std::make_shared<DmxUniverseMonitor>(collaborators, monitorOptions);
  if (in.onMonitorCreated) in.onMonitorCreated(*services->dmxUniverseMonitor);
  services->dmxUniverseMonitor->start();
  if (in.openRigUniverses) {
    services->dmxUniverseMonitor->watchUniverses(
        DmxUniverseMonitor::rigUniverseTopics(in.openRigUniverses()));
  }
  if (in.subscriptions)
    resumeUniverseSubscriptions(*in.subscriptions, *services->dmxUniverseMonitor,
                                in.broadcaster.get());

  if (in.subscriptions && in.broadcaster) {
    // Holds the device controller: the clean-up clears this callback to break the cycle.
    services->deviceController->setFirmwareUpdateSessionChangedCallback(
        [subscriptions = in.subscriptions, broadcaster = in.broadcaster,
         devices = services->deviceController](const std::string& deviceId) {
          publishFirmwareState(*subscriptions, *broadcaster, *devices, deviceId);
        });
  }

  services->tickRunning = true;
  const TickInterval interval = readTickInterval(*in.config);
  TickThreadStart start;
  start.services = services;
  start.deviceController = in.standByDeviceController;
  start.intervalMs = interval.effectiveMs;
  start.onControllerTick = providers.onControllerTick;
  start.tickGate = providers.tickGate;
  startTickThread(*services, std::move(start));

  try {
    if (in.runAfter) setupEventLoopCallbacks(network, *in.config, in.runAfter);
    if (providers.runtimeStartMode == 1 && in.post) {
      const int64_t seconds = readStartupDiscoveryDuration(settings, 60);
      in.post([managers = services->networkManagers, seconds] {
        managers->startDiscoveryWindow(seconds * kNanosPerSecond, false);
        if (managers->isTolvexEnabled()) managers->refreshTolvexDevice("");
      });
    }
    services->ownedObjects = {pipeline.profiles,
                              auditLog,
                              pipeline.coordinator,
                              pipeline.tracker,
                              artNetGateway,
                              rdmGateway,
                              tolvexGateway,
                              artNetPackets,
                              artNetSender,
                              rdmPackets,
                              rdmSender,
                              pipeline.artNetRunner,
                              pipeline.rdmRunner,
                              pipeline.tolvexRunner};
    if (updatePublisher) services->ownedObjects.push_back(updatePublisher);
    services->ownedObjects.push_back(monitorSubscriptions);
    services->ownedObjects.push_back(monitorBroadcaster);
    services->ownedObjects.push_back(monitorLive);
  } catch (...) {
    // The tick thread holds the record: it must end before the record can be released. The
    // monitor's worker reads the adapters above, which this function still owns and frees on
    // the way out.
    services->stopTickThread();
    services->dmxUniverseMonitor->stop();
    throw;
  }
  logInfo("Marlix runtime started");
  return services;
}

}  // namespace mx::runtime
