// ServerBootstrap::run: every long-lived object of a server process, built in a fixed order,
// served from, then stopped and released in reverse.

#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ActivityLogRepository.h"
#include "ArtNetCommandRunner.h"
#include "ArtifactUploader.h"
#include "CommandCoordinator.h"
#include "DashboardWorkspaceCallables.h"
#include "DashboardWorkspaceRepository.h"
#include "DatabaseResetRepository.h"
#include "DemoLifecycleService.h"
#include "DeviceApi.h"
#include "DeviceApiOV.h"
#include "DeviceController.h"
#include "DeviceHttpOV.h"
#include "DeviceProfileRegistry.h"
#include "DeviceRepository.h"
#include "DeviceUpdateEventPublisher.h"
#include "DeviceWsOV.h"
#include "ExecutableDirectory.h"
#include "GroupRepository.h"
#include "HistoryPurgeJob.h"
#include "HttpServer.h"
#include "INetworkManagers.h"
#include "INotificationPublisher.h"
#include "Keldra.h"
#include "LazyDeviceController.h"
#include "LazyNetworkController.h"
#include "LazyNetworkLinkManager.h"
#include "LazyNetworkManagers.h"
#include "MacAddressResolver.h"
#include "MarlixRuntimeHost.h"
#include "MarlixRuntimeServices.h"
#include "MarlixSettingsDocuments.h"
#include "MetadataRepository.h"
#include "NetworkApi.h"
#include "NetworkApiOV.h"
#include "NetworkController.h"
#include "NetworkHttpOV.h"
#include "NetworkWsOV.h"
#include "NotificationPublisher.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "OVLogSetup.h"
#include "OVLogging.h"
#include "OVPollManager.h"
#include "OVX86NetworkLinkManager.h"
#include "ObservedUniverseList.h"
#include "OfflineSessionLock.h"
#include "ParentProcessWatchdog.h"
#include "PeriodicTask.h"
#include "PortConflictWatch.h"
#include "PropertyUpdateTracker.h"
#include "RdmCommandRunner.h"
#include "RdmFileTransferCore.h"
#include "RdmFileTransferHttp.h"
#include "RigRepository.h"
#include "RigRoutes.h"
#include "RigRuntimeService.h"
#include "RigService.h"
#include "RuntimeControlRoutes.h"
#include "RuntimeDmxTopics.h"
#include "RuntimeEventPublishers.h"
#include "RuntimeServicesFactory.h"
#include "SensorHistoryRecorder.h"
#include "SensorHistoryRepository.h"
#include "SentryCrashReporting.h"
#include "SentryUtils.h"
#include "ServerApi.h"
#include "ServerApiOV.h"
#include "ServerApiPorts.h"
#include "ServerBootstrap.h"
#include "ServerHttpOV.h"
#include "ServerStartupSteps.h"
#include "ServerWsOV.h"
#include "SessionArtifactUploads.h"
#include "SessionRoutes.h"
#include "SettingsRepository.h"
#include "ShutdownSignalHandler.h"
#include "SignetCredentialStore.h"
#include "SignetSettingsUpdate.h"
#include "SystemInformation.h"
#include "TolvexCommandRunner.h"
#include "UniverseHistoryRepository.h"
#include "UserAccountRepository.h"
#include "WritablePaths.h"

using mx::api::ServerApiOV;
using mx::core::DeviceApiOV;
using mx::core::NetworkApiOV;
using mx::http::HttpServer;
using json = nlohmann::json;

namespace {

// Given to runLog as the function name because many records are built inside lambdas and in
// shutDown, where the compiler's own function name would differ from one record to the next.
constexpr const char* kRunFunction = "ServerBootstrap::run";
// 300,000 ms is five minutes between two history purges. The two intervals below are three seconds
// and two seconds.
constexpr int64_t kHistoryPurgeIntervalMs = 300000;
constexpr int64_t kPortConflictIntervalMs = 3000;
constexpr int64_t kParentWatchIntervalMs = 2000;
// Forty seconds written in nanoseconds, the unit in which the rig interfaces pass their timeouts.
constexpr std::chrono::nanoseconds kRigStartupDiscoveryTimeout{40'000'000'000};

// A publisher over the HTTP server's store and broadcaster; it keeps both alive.
template <class Publisher>
std::shared_ptr<Publisher> makeWsPublisher(ServerBootstrapExtensions::Subscriptions subscriptions,
                                           ServerBootstrapExtensions::Broadcaster broadcaster) {
  // The publisher is declared last so that it is destroyed first: it works through raw pointers to
  // the store and the broadcaster, which the two members above it keep alive until it is gone.
  struct Holder {
    ServerBootstrapExtensions::Subscriptions subscriptions;
    ServerBootstrapExtensions::Broadcaster broadcaster;
    Publisher publisher;
  };
  // The raw pointers are taken before the moves below. The braces are evaluated from left to
  // right, so by the time the publisher is built both shared pointers are already empty and could
  // only hand it null.
  auto* store = subscriptions.get();
  auto* sender = broadcaster.get();
  auto holder = std::make_shared<Holder>(
      Holder{std::move(subscriptions), std::move(broadcaster), Publisher(store, sender)});
  // The aliasing constructor returns a pointer to the publisher that shares the holder's reference
  // count. Callers see a plain publisher, yet releasing the last copy destroys the whole holder,
  // store and broadcaster references included.
  return std::shared_ptr<Publisher>(holder, &holder->publisher);
}

// The line comes in as an argument because __LINE__ written here would give this helper's own line
// for all records.
OVLogging::LogBuilder runLog(int line) {
  return OVLogging::LogBuilder(__FILE__, kRunFunction, line);
}
// A macro and not a function, so that __LINE__ expands where the record is written.
#define RUN_LOG(lvl) runLog(__LINE__).withLevel(lvl)

// The rig runtime's view of the host and of the stand-by network managers.
class RigHostAdapter : public IRigRuntimeHost {
 public:
  explicit RigHostAdapter(MarlixRuntimeHost& host) : host_(host) {}
  // Turns any exception from the host into false, so the rig runtime handles a failed start as a
  // result and not as an exception. stop below has no such guard, and what it throws reaches its
  // caller.
  bool start() override {
    try {
      host_.start();
      return true;
    } catch (...) {
      return false;
    }
  }
  void stop() override { host_.stop(); }
  // The cast carries the bare number across, so the two enumerations must give the same value to
  // the same state. A state added or moved in one of them has to be matched in the other, or the
  // rig runtime will misread the host.
  RigHostState state() const override { return static_cast<RigHostState>(host_.state()); }
  bool isRunning() const override { return host_.isRunning(); }
  std::string lastError() const override { return host_.lastError(); }
  uint64_t generation() const override { return host_.generation(); }

 private:
  MarlixRuntimeHost& host_;
};

// Joins the two stand-by objects that rig discovery has to reach: the network managers run the
// discovery windows, and the device controller takes part when callbacks are reinstalled. It holds
// references and owns neither, so both must outlive it.
class RigDiscoveryAdapter : public IRigDiscoveryControl {
 public:
  RigDiscoveryAdapter(LazyNetworkManagers& managers, LazyDeviceController& devices)
      : managers_(managers), devices_(devices) {}
  bool startDiscoveryWindow(std::chrono::nanoseconds timeout, bool promotePassive) override {
    // A window that can't be started is reported as false, which lets the rig runtime decide what
    // follows. Exceptions that don't derive from std::exception still pass through.
    try {
      managers_.startDiscoveryWindow(timeout.count(), promotePassive);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  void stopDiscoveryWindow() override {
    // Without a runtime there is no window to stop.
    try {
      // Only the error for an unavailable runtime is swallowed. Any other failure to stop the
      // window goes on to the caller.
      managers_.stopDiscoveryWindow();
    } catch (const MarlixRuntimeUnavailableError&) {
    }
  }
  void setSecondDiscoveryWindowFinishedCallback(std::function<void()> callback) override {
    managers_.setDiscoveryWindowFinishedCallback(std::move(callback));
  }
  // Covers both objects in the order used wherever run or restartOrRefreshRuntime starts the host
  // itself: network managers first, then the device controller.
  void reinstallCallbacks() override {
    managers_.reinstallCallbacks();
    devices_.reinstallCallbacks();
  }

 private:
  LazyNetworkManagers& managers_;
  LazyDeviceController& devices_;
};

// The server core's engine settings over the stand-by network managers.
class ServerNetworkManagersAdapter : public IServerNetworkManagers {
 public:
  explicit ServerNetworkManagersAdapter(INetworkManagers& managers) : managers_(managers) {}
  void setProtocolMode(uint8_t protocol, int32_t mode) override {
    managers_.setProtocolMode(protocol, static_cast<ProtocolMode>(mode));
  }
  void setSensorPollingInterval(std::optional<uint32_t> intervalSeconds) override {
    // An empty optional means polling is off, and a present value means it is on. So no value
    // gives enabled=false with interval 0, 30 gives enabled=true with interval 30, and an explicit
    // 0 still gives enabled=true.
    OVPollManager::SensorPollingSetting setting;
    setting.enabled = intervalSeconds.has_value();
    setting.intervalS = intervalSeconds.value_or(0);
    managers_.setSensorPollingInterval(setting);
  }
  void setAllowPassiveTransport(bool allow) override { managers_.setAllowPassiveTransport(allow); }
  void applySignetSettings(const SignetSettings& settings) override {
    managers_.applySignetSettings(settings);
  }
  void startDiscoveryWindow(std::chrono::milliseconds duration, bool promotePassive) override {
    // The managers take a bare count of nanoseconds. The duration is converted before count() is
    // called, so 5000 ms arrives as 5,000,000,000; calling count() on the original would pass
    // 5000.
    managers_.startDiscoveryWindow(std::chrono::nanoseconds(duration).count(), promotePassive);
  }
  bool isTolvexEnabled() override { return managers_.isTolvexEnabled(); }
  void refreshTolvexDevice(const std::string& requestId) override {
    managers_.refreshTolvexDevice(requestId);
  }
  bool isCommunicationPaused() override { return managers_.isCommunicationPaused(); }

 private:
  INetworkManagers& managers_;
};

// Crash reporting as the server core sees it.
class CrashReportingTelemetry : public IServerTelemetry {
 public:
  bool crashReportingRunning() override {
    // Both flags are needed: a reporter that was initialized but whose consent has since been
    // withdrawn counts as not running.
    return SentryUtils::sentryInitialized.load() && SentryUtils::telemetryConsent.load();
  }
  void setCrashReportUser(const std::optional<json>& user) override {
    // A missing user and a JSON value that isn't an object both clear the reported user.
    if (!user || !user->is_object()) {
      SentryUtils::setCrashReportUser(std::nullopt);
      return;
    }
    // Only string fields are kept, as the reporter takes a map of strings: {"id":"a1","level":7}
    // becomes {"id":"a1"}. An object without string fields yields an empty map, which is passed on
    // as a user and not as a cleared one.
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : user->items())
      if (value.is_string()) fields[key] = value.get<std::string>();
    SentryUtils::setCrashReportUser(fields);
  }
  void scheduleSentryUploads() override { SentryUtils::scheduleSentryUploads(); }
  void setArtifactUploadsEnabled(bool enabled) override {
    SentryUtils::setArtifactUploadsEnabled(enabled);
  }
};

// The demo routes' view of the lifecycle service: its three refusals become the routes' own.
class DemoLifecycleAdapter : public mx::http::IDemoLifecycle {
 public:
  // Shares ownership of the service with the run object, so a route that still holds this adapter
  // never works on a released service.
  explicit DemoLifecycleAdapter(std::shared_ptr<DemoLifecycleService> service)
      : service_(std::move(service)) {}
  json state() override {
    return translated([this] { return service_->currentState(); });
  }
  json start() override {
    return translated([this] { return service_->start(); });
  }
  json stop() override {
    return translated([this] { return service_->stop(); });
  }

 private:
  // Runs one service call and maps the three known exceptions to a kind the routes understand,
  // keeping the message text. Any other exception leaves unchanged. state goes through it as well
  // as start and stop, so all three report refusals alike.
  template <typename Operation>
  static json translated(Operation operation) {
    using Kind = mx::http::DemoLifecycleError::Kind;
    try {
      return operation();
    } catch (const DemoUnsupportedError& e) {
      throw mx::http::DemoLifecycleError(Kind::Unsupported, e.what());
    } catch (const DemoConflictError& e) {
      throw mx::http::DemoLifecycleError(Kind::Conflict, e.what());
    } catch (const DemoStartFailedError& e) {
      throw mx::http::DemoLifecycleError(Kind::StartFailed, e.what());
    }
  }
  std::shared_ptr<DemoLifecycleService> service_;
};

// Changes the watch's own conflict type into the record the Network API stores, which keeps the
// two classes independent of each other. The port is narrowed to 16 bits, enough for the highest
// port number, 65535.
PortConflictRecord toRecord(const PortConflictWatch::PortConflict& conflict) {
  PortConflictRecord record;
  record.id = conflict.getId();
  record.port = static_cast<uint16_t>(conflict.getPort());
  record.protocol = conflict.getProtocol();
  record.timestamp = conflict.getTimestamp();
  return record;
}

}  // namespace

// What one run builds, in the order it builds it: members are released in reverse.
struct ServerRunObjects {
  ServerRunObjects(ServerBootstrap& bootstrap) : bootstrap(bootstrap) {}
  // Copying is ruled out, and with it moving, because callbacks keep this object's address: the
  // runtime host's factory and the session callbacks call back into it. A second copy would also
  // run the shut-down twice over shared objects.
  ServerRunObjects(const ServerRunObjects&) = delete;
  ServerRunObjects& operator=(const ServerRunObjects&) = delete;
  // Every way out of run stops the runtime before anything it uses is released.
  ~ServerRunObjects() { shutDown(); }

  // Can be called more than once: run calls it after serving, and the destructor calls it again
  // for the paths that leave run early through an exception. It stops and detaches things but
  // releases none of them; the members go afterwards.
  void shutDown();
  // The factory the runtime host is given. It gathers what this run has built into one set of
  // inputs and can be called again for a later start, so it reads the members afresh instead of
  // relying on an earlier call.
  std::shared_ptr<MarlixRuntimeServices> createRuntime();
  // Called when the session's user changes, to bring the runtime in line with the new user.
  void restartOrRefreshRuntime();

  ServerBootstrap& bootstrap;
  // True unless the runtime is to start together with the server. In this mode run leaves the host
  // stopped, and the rig runtime decides when it starts.
  bool rigMode = false;

  // Declared ahead of the updater and the APIs that keep raw pointers or references to it, so it
  // is released after them. The same rule fixes the place of most members below: whatever borrows
  // an object stands under it.
  std::unique_ptr<mx::signet_credentials::EncryptedFileSignetCredentialStore> credentials;
  std::unique_ptr<SensorHistoryRepository> sensorHistory;
  // Holds a reference to the repository above, so it must stay below it.
  std::unique_ptr<SensorHistoryRecorder> recorder;
  // Records that the process-wide recorder pointer refers to this run's recorder and has to be
  // cleared before the recorder is released.
  bool recorderRegistered = false;
  std::unique_ptr<ActivityLogRepository> activityLog;
  std::unique_ptr<UniverseHistoryRepository> universeHistory;
  std::unique_ptr<HistoryPurgeJob> purgeJob;
  // Its callback uses the purge job through a raw pointer, so the task must be released before the
  // job.
  std::unique_ptr<PeriodicTask> purgeTask;
  std::unique_ptr<MetadataRepository> metadata;
  std::string installId;
  bool crashReportingStarted = false;
  std::shared_ptr<SettingsRepository> settings;
  std::shared_ptr<GroupRepository> groups;
  std::shared_ptr<RigRepository> rigs;
  std::shared_ptr<DatabaseResetRepository> databaseReset;
  std::shared_ptr<DeviceRepository> devices;
  std::shared_ptr<DashboardWorkspaceRepository> dashboard;
  std::shared_ptr<UserAccountRepository> accounts;
  std::shared_ptr<mx::auth::OfflineSessionLock> sessionLock;
  std::shared_ptr<MarlixSettingsDocuments> settingsDocuments;
  std::shared_ptr<SignetSettingsUpdater> signetUpdater;
  // Comes before the stand-by objects, which refer to it for as long as they live. They can exist
  // while no runtime does, and this lets the APIs be built once and kept across runtime restarts.
  std::unique_ptr<MarlixRuntimeHost> host;
  std::shared_ptr<LazyNetworkController> standByNetworkController;
  std::shared_ptr<LazyNetworkManagers> standByNetworkManagers;
  std::shared_ptr<LazyNetworkLinkManager> standByLinks;
  std::shared_ptr<LazyDeviceController> standByDeviceController;
  std::shared_ptr<DeviceApiOV> deviceApi;
  std::shared_ptr<NetworkApiOV> networkApi;
  std::unique_ptr<ServerNetworkManagersAdapter> serverNetworkManagers;
  std::unique_ptr<CrashReportingTelemetry> telemetry;
  std::shared_ptr<ServerApiOV> serverApi;
  std::unique_ptr<RigHostAdapter> rigHost;
  std::unique_ptr<RigDiscoveryAdapter> rigDiscovery;
  std::shared_ptr<RigRuntimeService> rigRuntime;
  std::shared_ptr<RigService> rigService;
  // Below the host and the rig runtime because its activity gate calls one of them through a raw
  // pointer.
  std::unique_ptr<HttpServer> http;
  // The network adapter start-up built, which each runtime's DMX monitor serves.
  std::shared_ptr<NetworkWsOV> networkWs;
  std::shared_ptr<DemoLifecycleService> demo;
  std::shared_ptr<INotificationPublisher> notifications;
  std::shared_ptr<mx::core::TolvexUploadApi> tolvexUploads;
  // Its targets hold raw pointers to the HTTP server, the host and the rig runtime, so it has to
  // be released before all three.
  std::unique_ptr<ShutdownSignalHandler> shutdownHandler;
  std::unique_ptr<PortConflictWatch> portWatch;
  std::unique_ptr<PeriodicTask> portTask;

 private:
  // Set on the first call to shutDown, so the destructor's later call returns at once.
  bool shutDown_ = false;
};

namespace {
// Runs one step of the shut-down and logs a failure instead of passing it on. Without this a
// single throwing step would skip the ones after it, and an exception leaving the destructor would
// end the process. The step's name goes into the record because the logged line is the same for
// all steps.
template <typename Step>
void shutdownStep(const char* name, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    OVLogging::LogBuilder(__FILE__, "ServerBootstrap::shutdown", __LINE__)
        .withLevel(4)
        .metadata("step", name)
        .error(e.what())
        .message("Shut-down step failed");
  } catch (...) {
    OVLogging::LogBuilder(__FILE__, "ServerBootstrap::shutdown", __LINE__)
        .withLevel(4)
        .metadata("step", name)
        .message("Shut-down step failed");
  }
}
}  // namespace

void ServerRunObjects::shutDown() {
  if (shutDown_) return;
  // Set before the steps run, not after, so that a call arriving from within one of them doesn't
  // start the sequence again.
  shutDown_ = true;
  const ServerPlatformProviders& providers = bootstrap.providers();
  // Stopped first because its check writes conflicts into the Network API.
  if (portTask) shutdownStep("portConflictTask.stop", [&] { portTask->stop(); });
  // Detached before the host is stopped, so that ending the runtime doesn't report firmware
  // session changes into a server that is shutting down.
  if (standByDeviceController)
    shutdownStep("clearFirmwareUpdateSessionChangedCallback",
                 [&] { standByDeviceController->clearFirmwareUpdateSessionChangedCallback(); });
  // The flag starts as false and stays so if shutdown throws, so the log line appears only when
  // the service itself reported that there was something to shut down.
  if (demo) {
    bool used = false;
    shutdownStep("demo.shutdown", [&] { used = demo->shutdown(); });
    if (used) RUN_LOG(2).message("Demo lifecycle shut down");
  }
  // The platform hooks belong to a run whose runtime host exists.
  if (host && providers.stopPlatform) shutdownStep("stopPlatform", providers.stopPlatform);
  // Stands between the two platform hooks on purpose: stopPlatform comes while the runtime still
  // exists, releasePlatform once it has been stopped.
  if (host) {
    shutdownStep("runtimeHost.stop", [&] { host->stop(); });
    RUN_LOG(2).message("Runtime host stopped");
  }
  if (host && providers.releasePlatform) shutdownStep("releasePlatform", providers.releasePlatform);
  // The API holds a raw pointer to the publisher, and the publisher is declared further down and
  // so released first. Clearing the pointer here keeps the API from using it in the time between.
  if (networkApi) networkApi->setNotificationPublisher(nullptr);
  // The upload passes' timer is the HTTP server's, which goes with this run.
  if (http) SentryUtils::setUploadTimer({});
  // Done after the host has stopped, so the runtime can record sensor values until its end, and
  // before the recorder itself is released.
  if (recorderRegistered) {
    SensorHistoryRecorder::setInstance(nullptr);
    recorderRegistered = false;
  }
  // The recorder serves as the sign that run got as far as opening the store. A run that ended
  // earlier leaves the resolver alone.
  if (recorder)
    shutdownStep("macAddressResolver.shutdown", [] { MacAddressResolver::shutdownInstance(); });
  // Consent given while the server ran starts crash reporting late; it is closed all the same.
  if (crashReportingStarted || SentryUtils::sentryInitialized.load()) {
    shutdownStep("crashReporting.close", [] { SentryUtils::closeSentry(); });
    crashReportingStarted = false;
    RUN_LOG(2).message("Crash reporting closed");
  }
}

std::shared_ptr<MarlixRuntimeServices> ServerRunObjects::createRuntime() {
  using namespace mx::runtime;
  const ServerBootstrapExtensions& extensions = bootstrap.extensions();
  // The server is built in step 17 and the first start comes in step 22 at the earliest. A start
  // before that is a programming error, and throwing names it clearly instead of failing on a null
  // pointer further down.
  if (!http || !networkApi) throw std::logic_error("Runtime started before the server was built");
  RuntimeFactoryInputs inputs;
  inputs.providers = &bootstrap.providers();
  inputs.options = &bootstrap.options();
  inputs.config = &bootstrap.config();
  // Settings are read through the updater when the runtime starts, not captured now, so a restart
  // picks up changes made since the last one. Capturing this is valid because the host that runs
  // the factory is a member of this object.
  inputs.applyStartupSettings = [this](OVX86NetworkLinkManager& links) {
    return ServerBootstrap::applyStartupSettings(*signetUpdater, links);
  };
  inputs.installId = installId;
  inputs.credentials = credentials.get();
  inputs.universeHistory = universeHistory.get();
  inputs.liveProvider = networkApi.get();
  // Weak, so the runtime doesn't prolong the API's life. Once the API has been released, new
  // registries are simply dropped.
  std::weak_ptr<NetworkApiOV> network = networkApi;
  inputs.setRegistries = [network](std::shared_ptr<IProtocolErrorRegistry> errors,
                                   std::shared_ptr<IPortConflictRegistry> conflicts) {
    if (auto api = network.lock()) api->setRegistries(std::move(errors), std::move(conflicts));
  };
  inputs.standByDeviceController = standByDeviceController;
  inputs.subscriptions = http->subscriptionStore();
  inputs.broadcaster = http->broadcaster();
  // The closures below keep this raw pointer, so the runtime must be stopped before the HTTP
  // server is released; shutDown sees to that. They let runtime code hand work and delayed work to
  // the server without depending on its class.
  HttpServer* server = http.get();
  inputs.post = [server](std::function<void()> closure) { server->post(std::move(closure)); };
  inputs.runAfter = [server](std::chrono::milliseconds delay, std::function<void()> closure) {
    server->timers().runAfter(delay, std::move(closure));
  };
  if (extensions.makeDeviceController) {
    inputs.makeDeviceController = extensions.makeDeviceController;
  } else {
    // The default controller, used when no extension supplies one. It is put together from the
    // pipeline's parts, and the one tracker fills two neighbouring parameters, so both roles see
    // the same state.
    inputs.makeDeviceController =
        [](const RuntimePipeline& p) -> std::shared_ptr<IDeviceController> {
      return std::make_shared<DeviceController>(
          *p.networkManagers, *p.networkController, *p.profiles, *p.coordinator, *p.tracker,
          *p.tracker, *p.artNetRunner, *p.rdmRunner, *p.tolvexRunner,
          p.quietUpdateSessionLimitNanos, DeviceController::Clock{});
    };
  }
  {
    // Copies for the closure below, which is called later than this function's own use of them and
    // needs the store and the broadcaster to be alive then.
    auto subscriptions = inputs.subscriptions;
    auto broadcaster = inputs.broadcaster;
    // Both branches of the conditional must have one type, so the default template function is
    // wrapped explicitly in the extension's function type.
    auto make = extensions.makeDeviceUpdatePublisher
                    ? extensions.makeDeviceUpdatePublisher
                    : ServerBootstrapExtensions::MakeUpdatePublisher(
                          makeWsPublisher<mx::ws::DeviceUpdateEventPublisher>);
    inputs.makeDeviceUpdatePublisher = [make, subscriptions, broadcaster] {
      return make(subscriptions, broadcaster);
    };
  }
  // Asks for the open rig at each call, so the answer follows rigs being opened and closed while
  // the runtime lives. If the active rig's record selects universes 1 and 4, the result is {1, 4}.
  // No open rig, an unknown id or a failed read gives an empty list, so a storage error can't stop
  // the runtime from being built.
  inputs.openRigUniverses = [rigs = rigs]() -> std::vector<int> {
    const std::string rigId = OVLogging::LogSession::instance().activeRigId();
    if (rigId.empty() || !rigs) return {};
    try {
      if (std::optional<RigRecord> rig = rigs->get(rigId)) return rig->selectedUniverses;
    } catch (const std::exception& error) {
      OVLOG(3).error(error.what()).message("Could not read the open Rig's universes");
    }
    return {};
  };
  auto monitorCreated = extensions.onMonitorCreated;
  // Runs for each new monitor, so the long-lived WebSocket adapter is pointed at fresh topics
  // after a restart. The adapter is null when an extension attached its own adapters, and then
  // only the extension's callback is called.
  inputs.onMonitorCreated = [this, monitorCreated](DmxUniverseMonitor& monitor) {
    if (networkWs) networkWs->setDmxTopicMonitor(std::make_shared<RuntimeDmxTopics>(*host));
    if (monitorCreated) monitorCreated(monitor);
  };
  return createRuntimeServices(inputs);
}

void ServerRunObjects::restartOrRefreshRuntime() {
  // With rigs, a change of user must not start anything: an active rig keeps its runtime, and
  // otherwise the runtime is stopped. The null check covers the time before step 15, as the
  // callback leading here is wired in step 14.
  if (rigMode) {
    if (rigRuntime) rigRuntime->stopUnlessActive();
    return;
  }
  // Callbacks are reinstalled after the start, so that they reach the runtime the host now holds.
  // Step 22 keeps the same order.
  host->start();
  standByNetworkManagers->reinstallCallbacks();
  standByDeviceController->reinstallCallbacks();
}

// Returns 1 when the writable folders can't be set up and 0 after a normal end of serving. An
// exception from a later step leaves through the destructors, which shut down and release whatever
// had been built by then.
int32_t ServerBootstrap::run() {
  // 1. The writable folders; without them nothing can be stored or logged.
  try {
    initializeWritablePaths();
  } catch (const std::exception& e) {
    // Goes to standard error because logging isn't set up until step 3.
    std::cerr << "Failed to initialize writable application paths: " << e.what() << std::endl;
    return 1;
  }

  // Closes the store once every repository over it has been released.
  struct StoreCloser {
    // Locals are destroyed in reverse order, so this object has to be declared before the run
    // objects. Swapping the two would close the store while repositories still refer to it.
    ~StoreCloser() { Keldra::shutdownInstance(); }
  } storeCloser;
  ServerRunObjects o(*this);
  // Only mode 1 starts the runtime with the server; any other value is treated as rig mode.
  o.rigMode = providers_.runtimeStartMode != 1;

  // 2.
  o.credentials = std::make_unique<mx::signet_credentials::EncryptedFileSignetCredentialStore>(
      dataDirectory() / "signet-credentials");

  // 3.
  OVLogging::setSessionIdOption(options_.sessionId);
  OVLogging::LogSession& session = OVLogging::LogSession::instance();
  initializeLogging(OVLogging::ServerLogOptions{options_.consoleLogEnabled, options_.sessionId,
                                                options_.consoleLogWarningsOnly,
                                                options_.consoleLogHasOnSwitch},
                    session, config_);

  // 4.
  Keldra& store = Keldra::instance();
  o.sensorHistory = std::make_unique<SensorHistoryRepository>(store);
  if (providers_.prepareStore) {
    // The hook gets the raw database handle, so the store's lock is held for the length of the
    // call. The block ends right after it, which frees the lock before the following steps use the
    // store.
    auto guard = store.lock();
    providers_.prepareStore(store.database());
  }
  o.recorder =
      std::make_unique<SensorHistoryRecorder>(*o.sensorHistory, options_.historyDebounceMs);
  // Makes the recorder reachable process-wide. The flag is set straight afterwards so that
  // shutDown knows to take it back.
  SensorHistoryRecorder::setInstance(o.recorder.get());
  o.recorderRegistered = true;

  // 5.
  o.activityLog = std::make_unique<ActivityLogRepository>(store);
  o.universeHistory = std::make_unique<UniverseHistoryRepository>(store);

  // 6.
  o.purgeJob = std::make_unique<HistoryPurgeJob>(store, options_.historyRetentionDays);
  HistoryPurgeJob* purge = o.purgeJob.get();
  o.purgeTask = std::make_unique<PeriodicTask>([purge] { purge->run(); }, kHistoryPurgeIntervalMs,
                                               "history-purge");
  o.purgeTask->start();

  // 7.
  RUN_LOG(2).message("Retrieving system information");
  o.metadata = std::make_unique<MetadataRepository>(store);
  // A failed write is logged and start-up goes on, as the server can serve without these rows.
  if (!o.metadata->storeMetadata(collectSystemInformation()))
    RUN_LOG(3).message("Failed to persist system metadata");

  // 8. and 9.
  o.installId = ensureInstallId(*o.metadata);
  MetadataRepository* metadata = o.metadata.get();
  // Comes after the system information was stored, so the rows read through this callback include
  // it. The callback uses the metadata repository through a raw pointer, which the run object
  // keeps valid.
  initializeSentryIfEnabled(options_.sentryEnabled,
                            [metadata](std::map<std::string, std::string>& rows) {
                              return metadata->getAllMetadata(rows);
                            });
  o.crashReportingStarted = SentryUtils::sentryInitialized.load();

  // 10.
  o.settings = std::make_shared<SettingsRepository>(store);
  o.groups = std::make_shared<GroupRepository>(store);
  o.rigs = std::make_shared<RigRepository>(store);
  o.databaseReset = std::make_shared<DatabaseResetRepository>(store);
  o.devices = std::make_shared<DeviceRepository>(store);
  o.dashboard = std::make_shared<DashboardWorkspaceRepository>(store);
  o.accounts = std::make_shared<UserAccountRepository>(store);
  o.sessionLock = std::make_shared<mx::auth::OfflineSessionLock>();
  // One updater for the settings API and every runtime start, so both take one lock.
  o.settingsDocuments = std::make_shared<MarlixSettingsDocuments>(o.settings);
  o.signetUpdater = std::make_shared<SignetSettingsUpdater>(*o.settingsDocuments, *o.credentials);

  // 11.
  ServerRunObjects* objects = &o;
  // Nothing is built here: the host keeps the factory for a later start. That is why it can be
  // created before the HTTP server, which the factory requires.
  o.host = std::make_unique<MarlixRuntimeHost>([objects] { return objects->createRuntime(); });
  o.standByNetworkController = std::make_shared<LazyNetworkController>(*o.host);
  o.standByNetworkManagers = std::make_shared<LazyNetworkManagers>(*o.host);
  o.standByLinks = std::make_shared<LazyNetworkLinkManager>(*o.host);
  o.standByDeviceController = std::make_shared<LazyDeviceController>(*o.host);

  // 12.
  RUN_LOG(2).message("Initializing Device API");
  // The API gets the stand-by objects and not a runtime's own, so one instance stays valid while
  // runtimes come and go beneath it.
  o.deviceApi = std::make_shared<DeviceApiOV>(*o.standByDeviceController, nullptr,
                                              o.standByNetworkManagers.get(),
                                              o.standByNetworkController.get());
  o.deviceApi->setActivityLogRepository(o.activityLog.get());

  // 13.
  RUN_LOG(2).message("Initializing Network API");
  o.networkApi = std::make_shared<NetworkApiOV>(*o.standByNetworkController,
                                                *o.standByNetworkManagers, *o.settings, *o.groups);
  // Plain pointers to objects the run owns. Their members are declared above the API and so are
  // released after it.
  o.networkApi->databaseResetRepository = o.databaseReset.get();
  o.networkApi->deviceRepository = o.devices.get();
  o.networkApi->signetCredentialStore = o.credentials.get();

  // 14.
  RUN_LOG(2).message("Initializing Server API");
  o.serverNetworkManagers =
      std::make_unique<ServerNetworkManagersAdapter>(*o.standByNetworkManagers);
  o.telemetry = std::make_unique<CrashReportingTelemetry>();
  ServerApiOV::Collaborators collaborators;
  collaborators.settings = o.settings;
  collaborators.links = o.standByLinks.get();
  collaborators.networkManagers = o.serverNetworkManagers.get();
  collaborators.metadata = o.metadata.get();
  collaborators.dashboards = o.dashboard.get();
  collaborators.onSessionUserSwitched = [objects] { objects->restartOrRefreshRuntime(); };
  // Looks the rig runtime up at call time because it is built only in the next step. Until then
  // the answer is false.
  collaborators.keepsSessionLock = [objects] {
    return objects->rigRuntime && objects->rigRuntime->isActive();
  };
  collaborators.telemetry = o.telemetry.get();
  o.serverApi = std::make_shared<ServerApiOV>(std::move(collaborators));
  o.serverApi->setSignetCredentialStore(o.credentials.get(), o.signetUpdater);
  o.serverApi->setUserAccountRepository(o.accounts.get());
  o.serverApi->setSessionLock(o.sessionLock.get());

  // 15.
  o.rigHost = std::make_unique<RigHostAdapter>(*o.host);
  o.rigDiscovery =
      std::make_unique<RigDiscoveryAdapter>(*o.standByNetworkManagers, *o.standByDeviceController);
  ObservedUniverseAccess universes;
  // The window arrives in whole seconds and is passed on as a plain int, so two minutes become
  // 120. Each protocol and universe pair found is copied into the rig's own type.
  universes.snapshot = [](std::chrono::seconds window) {
    std::vector<RigObservedUniverse> list;
    for (auto& [protocol, universe] :
         mx::runtime::observedUniverseList(static_cast<int>(window.count())))
      list.push_back(RigObservedUniverse{protocol, universe});
    return list;
  };
  universes.clear = [] { mx::runtime::clearObservedUniverses(); };
  // A weak pointer again, so the rig runtime can ask for live data to be invalidated without
  // keeping the Network API alive.
  std::weak_ptr<NetworkApiOV> weakNetwork = o.networkApi;
  o.rigRuntime = std::make_shared<RigRuntimeService>(
      *o.rigHost, *o.rigDiscovery, std::move(universes), o.rigs,
      [weakNetwork] {
        if (auto network = weakNetwork.lock()) network->invalidateLiveData();
      },
      kRigStartupDiscoveryTimeout);

  // 16.
  MarlixRuntimeHost* host = o.host.get();
  RigRuntimeService* rigRuntime = o.rigRuntime.get();
  // The service learns about the runtime through two small callbacks instead of depending on it.
  // The first is true only in the Stopped state, so it isn't simply the opposite of isRunning: a
  // host that is neither running nor stopped gives false for both.
  o.rigService = std::make_shared<RigService>(
      o.rigs, [host] { return host->state() == MarlixRuntimeHost::State::Stopped; },
      [rigRuntime] { return rigRuntime->currentRigId(); });

  // 17.
  RUN_LOG(2).message("Starting HTTP server");
  // What counts as an active runtime depends on the mode: a running host when it starts with the
  // server, an active rig otherwise. The gate is evaluated when called, so it follows later starts
  // and stops.
  HttpServer::RuntimeActive gate;
  if (providers_.runtimeStartMode == 1)
    gate = [host] { return host->isRunning(); };
  else
    gate = [rigRuntime] { return rigRuntime->isActive(); };
  HttpServer::Options httpOptions;
  // A console that hides info records still shows where the client is.
  httpOptions.announceClientUrl = options_.consoleLogEnabled && options_.consoleLogWarningsOnly;
  o.http = std::make_unique<HttpServer>(std::move(gate), std::move(httpOptions));
  HttpServer* http = o.http.get();
  // This timer is kept process-wide but refers to this run's server, so shutDown replaces it with
  // an empty one before the server is released.
  SentryUtils::setUploadTimer([http](std::chrono::milliseconds delay, std::function<void()> task) {
    http->timers().runAfter(delay, std::move(task));
  });
  if (!options_.readinessToken.empty()) {
    // The demo child proves to its parent that it is the one just started.
    http->addPostHandlingAdvice(
        [token = options_.readinessToken](const mx::http::core::Request& request,
                                          mx::http::core::Response& response) {
          // Only a GET of exactly this path gets the header. Other methods on the same path and
          // all other paths are answered without the token.
          if (request.method == mx::http::core::Method::Get && request.path == "/api/server/state")
            response.headers.set(kDemoReadinessTokenHeader, token);
        });
  }
  // An extension replaces the whole set of adapters. networkWs then stays null, and the monitor
  // callback in createRuntime allows for that.
  if (extensions_.attachWebSocketAdapters) {
    extensions_.attachWebSocketAdapters(*http, *o.deviceApi, *o.networkApi, *o.serverApi);
  } else {
    // The device, network and server topics.
    HttpServer::WebSocketApi api;
    o.networkWs = std::make_shared<NetworkWsOV>(*o.networkApi);
    api.network = o.networkWs;
    // Device jobs are moved to the server's worker threads, so a long one doesn't hold up the
    // caller. The stop token is ignored: a job that has begun runs to its end.
    api.device = std::make_shared<DeviceWsOV>(*o.deviceApi, [http](std::function<void()> job) {
      http->workers().submit([job = std::move(job)](const std::stop_token&) { job(); });
    });
    api.setNotificationPublisher = [networkApi = o.networkApi](INotificationPublisher* publisher) {
      networkApi->setNotificationPublisher(publisher);
    };
    api.server = std::make_shared<ServerWsOV>(o.serverApi.get(), o.standByDeviceController.get(),
                                              mx::api::dashboardWorkspaceLoader(o.serverApi),
                                              mx::api::dashboardWorkspaceSaver(o.serverApi));
    api.liveProvider = o.networkApi.get();
    api.networkController = o.standByNetworkController.get();
    api.refreshLiveData = [networkApi = o.networkApi] { networkApi->refreshLiveData(); };
    http->installWebSocketApi(std::move(api));
  }

  // 18.
  const RuntimeControlHooks& hooks = providers_.runtimeControlHooks;
  http->setRuntimeControlHooks({hooks.state, hooks.pause, hooks.resume, hooks.reset});

  // 19.
  if (providers_.demoModeSupported) {
    DemoLifecycleOptions demoOptions;
    demoOptions.executablePath = demoServerExecutablePath();
    demoOptions.workingDirectory = executableDirectory();
    demoOptions.configPath = options_.configPath;
    demoOptions.writableRoot = ensureWritableRoot() / "demo";
    // The extension changes the options before they are moved into the service, as they can't be
    // reached from here afterwards.
    if (extensions_.adjustDemoOptions) extensions_.adjustDemoOptions(demoOptions);
    o.demo = std::make_shared<DemoLifecycleService>(std::move(demoOptions));
    http->setDemoLifecycleService(std::make_shared<DemoLifecycleAdapter>(o.demo));
  }

  // 20.
  {
    auto make = extensions_.makeNotificationPublisher
                    ? extensions_.makeNotificationPublisher
                    : ServerBootstrapExtensions::MakeNotificationPublisher(
                          makeWsPublisher<mx::ws::NotificationPublisher>);
    // The run object owns the publisher, while the API gets only a raw pointer that shutDown
    // clears again.
    o.notifications = make(http->subscriptionStore(), http->broadcaster());
    o.networkApi->setNotificationPublisher(o.notifications.get());
  }

  // 21.
  auto subscriptions = http->subscriptionStore();
  auto broadcaster = http->broadcaster();
  // Captures shared pointers, so the store and the broadcaster stay alive for as long as the
  // device API can still publish progress through them.
  o.deviceApi->setJsonPublisher([subscriptions, broadcaster](const json& document) {
    mx::runtime::publishRdmFtcProgress(*subscriptions, *broadcaster, document);
  });

  // The route groups: the cores' tables, the session aliases, the rigs, the uploads last.
  // The device core takes the image uploads itself unless a test puts its own in.
  o.tolvexUploads = extensions_.tolvexUploads ? extensions_.tolvexUploads(*o.deviceApi)
                                              : std::shared_ptr<mx::core::TolvexUploadApi>(
                                                    o.deviceApi, o.deviceApi.get());
  // Shared copies for the route closures, so a route group holds the APIs it serves by itself and
  // not through the run object.
  auto serverApi = o.serverApi;
  auto networkApi = o.networkApi;
  auto deviceApi = o.deviceApi;
  auto deviceHttp = std::make_shared<mx::http::DeviceHttpOV>(*deviceApi, *o.tolvexUploads);
  deviceHttp->setFileTransfer(std::make_shared<mx::http::RdmFileTransferHttp>(
      std::make_shared<mx::http::RdmFileTransferCore<DeviceApiOV>>(deviceApi), http->workers()));
  http->addRouteGroup([serverApi, networkApi, deviceHttp](mx::http::core::Router& router) {
    mx::http::ServerApi::initPathRouting(router,
                                         std::make_shared<mx::http::ServerHttpOV>(*serverApi));
    mx::http::NetworkApi::initPathRouting(router,
                                          std::make_shared<mx::http::NetworkHttpOV>(*networkApi));
    mx::http::DeviceApi::initPathRouting(router, deviceHttp);
  });
  mx::http::SessionRoutes sessionRoutes;
  sessionRoutes.server = serverApi;
  sessionRoutes.upload = [](const std::string& installId, const std::string& sessionId,
                            const std::string& name, const std::string& bytes,
                            const std::string& contentType, const std::string& kind) {
    return ArtifactUploader::uploadData(installId, sessionId, name, bytes, contentType, kind);
  };
  // A plain pointer into the server. The routes that use it belong to that same server.
  sessionRoutes.workers = &http->workers();
  auto rigService = o.rigService;
  auto rigRuntimeShared = o.rigRuntime;
  http->addRouteGroup(
      [sessionRoutes, rigService, rigRuntimeShared, &store](mx::http::core::Router& router) {
        mx::http::registerSessionAliases(router, sessionRoutes);
        mx::http::registerRigRoutes(router, rigService, store);
        mx::http::registerRigRuntimeRoutes(router, rigRuntimeShared);
      });
  http->addRouteGroup([deviceHttp](mx::http::core::Router& router) {
    mx::http::registerMultipartUploadRoutes(router, deviceHttp);
  });

  // 22.
  if (providers_.runtimeStartMode == 1) {
    o.host->start();
    o.standByNetworkManagers->reinstallCallbacks();
    o.standByDeviceController->reinstallCallbacks();
  }

  // 23.
  ShutdownTargets targets;
  if (o.demo) {
    auto demo = o.demo;
    targets.shutdownDemo = [demo] { demo->shutdown(); };
  }
  targets.saveServerState = [host] {
    // The scope ends before the host is stopped: a held scope would block the clean-up.
    RuntimeAccessScope scope = host->access();
    // An empty scope means no runtime is there, and then there is no state to save. The second
    // check covers a runtime that offers no save function.
    if (scope && scope->saveServerState) scope->saveServerState();
  };
  targets.rigMode = o.rigMode;
  // The handler runs on the signal's thread, where an escaping exception ends the process;
  // run's own shut-down stops the host again.
  targets.stopRigRuntime = [rigRuntime] {
    shutdownStep("rigRuntime.stop", [rigRuntime] { rigRuntime->stop(); });
  };
  targets.stopRuntimeHost = [host] { shutdownStep("runtimeHost.stop", [host] { host->stop(); }); };
  // Makes the call to http->run at the end return, after which run does its own shut-down in the
  // normal way.
  targets.quit = [http] { http->quit(); };
  o.shutdownHandler = std::make_unique<ShutdownSignalHandler>(std::move(targets));

  // 24.
  uint16_t port = options_.listenPort;
  // Tells the watch whether the API is still alive. The sink below uses a raw pointer to that API,
  // so it may be called only while this owner exists.
  std::weak_ptr<const void> sinkOwner = std::static_pointer_cast<const void>(o.networkApi);
  NetworkApiOV* network = o.networkApi.get();
  o.portWatch = std::make_unique<PortConflictWatch>(
      sinkOwner,
      [network](const std::optional<PortConflictWatch::PortConflict>& conflict) {
        // An empty conflict is passed on too, which clears the one reported before once the port
        // is free again.
        if (conflict)
          network->setPortConflict(toRecord(*conflict));
        else
          network->setPortConflict(std::nullopt);
      },
      options_.listenIp, port);
  PortConflictWatch* watch = o.portWatch.get();
  o.portTask = std::make_unique<PeriodicTask>([watch] { watch->checkHttpPortConflict(); },
                                              kPortConflictIntervalMs, "http-port-conflict");
  o.portTask->start();

  // 25.
  ShutdownSignalHandler* handler = o.shutdownHandler.get();
  // Installed after the handler has all its targets, so a signal can't reach one that is half set
  // up.
  http->installShutdownSignalHandlers([handler] { handler->handleShutdownSignal(); });

  // 26.
  startParentProcessWatchdog(
      options_.parentPid, [] { onDesktopAppGone(); }, kParentWatchIntervalMs);

  // 27.
  http->run(port, options_.listenIp, 1);

  // Called explicitly so that the shut-down happens while all members, and the locals above, still
  // exist. The destructor's call then finds the flag set and does nothing.
  o.shutDown();
  return 0;
}
