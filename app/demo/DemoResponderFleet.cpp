// The responder fleet of the demo runtime: one simulated device per scene device.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "ConfigValueReaders.h"
#include "DemoRuntime.h"
#include "DemoSignetKeys.h"
#include "DemoVenueScene.h"
#include "DemoWaveforms.h"
#include "EnabledControllerSupport.h"
#include "OVController.h"
#include "ResponderApp.h"

namespace mx::demo {

namespace {

using Json = nlohmann::json;

constexpr size_t kSensorWarningIndex = 3;

// The one temperature sensor of the device at `index`: the curve the seed wrote into its
// history, continued live.
ResponderConfig::Sensor demoSensor(size_t index) {
  const Json profile = demoSensorProfile(index);
  ResponderConfig::Sensor sensor;
  sensor.number = 0;
  sensor.type = 0;
  sensor.unit = 1;
  sensor.prefix = 0;
  sensor.rangeMinimum = -100;
  sensor.rangeMaximum = 200;
  sensor.normalMinimum = 0;
  sensor.normalMaximum = 500;
  sensor.recordedValueSupport = 3;
  sensor.description = index == kSensorWarningIndex ? "Temperature Warning" : "Temperature";
  const double offset = profile.at("offset").get<double>();
  sensor.presentValue = int16_t(std::trunc(offset));
  sensor.lowestDetectedValue = 0;
  sensor.highestDetectedValue = 0;
  sensor.recordedValue = 0;
  ResponderConfig::SensorSimulation& simulation = sensor.simulation;
  simulation.type = profile.at("type").get<std::string>() == "saw"
                        ? ResponderConfig::SensorSimulationType::Sawtooth
                        : ResponderConfig::SensorSimulationType::Sine;
  simulation.offset = offset;
  simulation.amplitude = profile.at("amplitude").get<double>();
  simulation.periodMs = profile.at("periodMs").get<uint32_t>();
  simulation.phaseDegrees = 0;
  simulation.value = 0;
  simulation.points.clear();
  simulation.repeat = true;
  simulation.linearInterpolation = true;
  return sensor;
}

void createPrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
}

// A file the responder offers for RDM file transfer starts as a short text when it is not
// there yet, so the demo has something to download and to replace; an uploaded file stays.
void seedTransferFile(const std::filesystem::path& file, const std::string& deviceId,
                      const std::string& description) {
  std::error_code error;
  if (std::filesystem::exists(file, error) || error) return;
  std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::binary);
  for (int line = 1; line <= 64 && out; ++line) {
    out << "Marlix demo " << description << " of " << deviceId << ", line " << line << "\n";
  }
}

// The three lists of one fleet, moved in and out under the fleet lock as a whole.
struct FleetLists {
  std::vector<std::unique_ptr<DemoUdpSocketFactory>> factories;
  std::vector<std::unique_ptr<ResponderApp>> responders;
  std::vector<std::thread> threads;
};

}  // namespace

void DemoRuntime::startFleet() {
  stopFleet();

  const Json& venue = *sceneDocument;
  const Json& devices = venue.at("devices");
  std::ostringstream errors;
  FleetLists fleet;
  // What was built stays for the next teardown, also when a device fails.
  auto publish = [&] {
    std::unique_lock guard(fleetLock);
    responderSocketFactories = std::move(fleet.factories);
    responders = std::move(fleet.responders);
  };

  try {
    for (size_t i = 0; i < devices.size(); ++i) {
      const Json& device = devices[i];
      const std::string id = device.at("id").get<std::string>();
      std::optional<ResponderConfig> loaded =
          ResponderConfig::loadJson(device.at("responderConfig"), id, errors);
      if (!loaded) {
        throw std::runtime_error("Invalid responder config for " + id + ": " + errors.str());
      }
      ResponderConfig config = std::move(*loaded);
      config.rdmDevice.sensors.assign(1, demoSensor(i));
      config.networkInterface.ip = device.at("ip").get<std::string>();
      config.llrpResponderEnabled = config.llrpEnabled;
      // A reset brings back the same venue: a device whose entry names no LLRP CID keeps one
      // made from its scene id rather than a new random one at every fleet start, which the
      // server would take for a second device behind the same RDM UID.
      if (config.llrp.cid.empty()) {
        if (const Json* uuid = DemoVenueScene::findMember(device, "uiUuid");
            uuid != nullptr && uuid->is_string()) {
          if (std::optional<std::array<uint8_t, 16>> cid =
                  parseLlrpCid(uuid->get_ref<const std::string&>()))
            config.llrpCid = *cid;
        }
      }
      config.web.enabled = false;

      const std::filesystem::path folder = writableRoot / "responders" / id;
      createPrivateFolder(folder);
      config.softwareExtractionPath = (folder / "updates").string();
      config.ipRequestFilePath = (folder / "ip-request").string();
      config.factoryResetScriptPath.clear();
      config.shutdownScriptPath.clear();
      config.softwareUpdateScriptPath.clear();
      // RDM file transfer reads and writes in the device's own folder, not in the working
      // directory of the demo; a committed upload is kept, as no update script runs here.
      const std::filesystem::path files = folder / "files";
      createPrivateFolder(files);
      config.fileTransfer.directory = files.string();
      for (ResponderConfig::FileTransferFile& file : config.fileTransfer.files) {
        file.runSoftwareUpdateOnCommit = false;
        seedTransferFile(files / file.path, id, file.description);
      }
      config.applyIpToLink = true;
      // No update script runs in the demo: a checked upload is simply kept.
      config.demoAcceptUploads = true;
      // A secured Sig-Net node shares the demo manager's key set.
      if (config.signet.enabled) {
        if (!config.signet.openSecurity) config.signet.k0Hex = demoSignetK0Hex(writableRoot);
        config.signet.sessionStatePath = (folder / "signet-session.json").string();
        config.signet.credentialStorePath = (folder / "signet-keys").string();
      }

      fleet.factories.push_back(
          std::make_unique<DemoUdpSocketFactory>(hub, deviceLinks.at(i), kSocketLimit));
      DemoUdpSocketFactory* factory = fleet.factories.back().get();

      ResponderPlatform platform;
      platform.networkLinkManager = linkManager.get();
      platform.networkLink = deviceLinks.at(i);
      platform.udpFactory = factory;
      platform.socketMode = 1;
      platform.tickHook = [factory] { factory->pollSockets(); };
      platform.clock = &clock;
      platform.startHttpListeners = false;
      if (const std::optional<int64_t> epoch = simulationEpoch(); epoch && *epoch >= 0)
        platform.simulationStartMicros = uint64_t(*epoch);

      auto responder = std::make_unique<ResponderApp>(std::move(config), platform);
      if (!responder->init(errors)) {
        responder.reset();
        throw std::runtime_error("Responder init failed: " + errors.str());
      }
      fleet.responders.push_back(std::move(responder));
    }
  } catch (...) {
    publish();
    throw;
  }

  const Json* network = DemoVenueScene::findMember(venue, "network");
  const Json* offline = network ? DemoVenueScene::findMember(*network, "offlineDeviceId") : nullptr;
  const std::string offlineId = offline ? offline->get<std::string>() : std::string();
  const size_t count = fleet.responders.size();
  publish();

  // Threads only once every device stands, so a failing device leaves none running.
  std::vector<std::thread> threads;
  {
    std::shared_lock guard(fleetLock);
    for (size_t j = 0; j < count; ++j) {
      const Json* id = DemoVenueScene::findMember(devices[j], "id");
      hub.setLinkOffline(deviceLinks[j], !offlineId.empty() && id && *id == offlineId);
      ResponderApp* responder = responders[j].get();
      threads.emplace_back([responder] { responder->run(); });
      char name[16];
      std::snprintf(name, sizeof name, "resp-%02zu", j % 100);
      ::pthread_setname_np(threads.back().native_handle(), name);
    }
  }
  {
    std::unique_lock guard(fleetLock);
    responderThreads = std::move(threads);
  }
  setStateFromPaused(paused.load());
}

void DemoRuntime::stopFleet() {
  FleetLists fleet;
  {
    std::unique_lock guard(fleetLock);
    fleet.factories = std::move(responderSocketFactories);
    fleet.responders = std::move(responders);
    fleet.threads = std::move(responderThreads);
    responderSocketFactories.clear();
    responders.clear();
    responderThreads.clear();
  }
  for (const std::unique_ptr<ResponderApp>& responder : fleet.responders) responder->requestStop();
  for (std::thread& thread : fleet.threads) thread.join();  // joining itself: resource deadlock
  fleet.threads.clear();
  fleet.responders.clear();
  // Closes the devices' sockets and unbinds them from the hub.
  fleet.factories.clear();
}

std::unique_ptr<OVController> DemoRuntime::createController() {
  bool empty = false;
  {
    std::shared_lock guard(fleetLock);
    empty = responders.empty();
  }
  if (empty) startFleet();
  // The key set the seeded Sig-Net settings name exists before the server reads them.
  demoSignetK0Hex(writableRoot);
  OVControllerPlatform platform;
  platform.timeInterface = &clock;
  platform.udpFactory = serverSocketFactory.get();
  platform.socketMode = 1;
  platform.tolvexHttpClientFactory = createDemoTolvexHttpClient;
  platform.signetSupport = ovcontroller::signet_support::makeSignetControllerSupport;
  return std::make_unique<OVController>(platform);
}

std::shared_ptr<DemoNetworkLinkManager> DemoRuntime::serverLinkManager() { return linkManager; }

ResponderApp* DemoRuntime::findResponderLocked(const std::string& ip) {
  const Json& devices = sceneDocument->at("devices");
  for (size_t i = 0; i < devices.size() && i < responders.size(); ++i) {
    const Json* member = DemoVenueScene::findMember(devices[i], "ip");
    if (member && member->is_string() && member->get_ref<const std::string&>() == ip)
      return responders[i].get();
  }
  return nullptr;
}

ResponderApp* DemoRuntime::findResponderByIp(const std::string& ip) {
  std::shared_lock guard(fleetLock);
  return findResponderLocked(ip);
}

TolvexHttpResult DemoRuntime::exchangeTolvex(const std::string& host,
                                             const DemoTolvexRequest& request) {
  std::shared_lock guard(fleetLock);
  ResponderApp* responder = findResponderLocked(host);
  if (responder == nullptr) return {};
  return responder->handleTolvexHttpRequest(request.method, request.path, request.contentType,
                                            request.body, kDemoTolvexClientAddress);
}

std::optional<nimbrel::webui::AuthResponse> DemoRuntime::completeHeldTolvex(
    const std::string& host, const DemoTolvexRequest& request) {
  std::shared_lock guard(fleetLock);
  ResponderApp* responder = findResponderLocked(host);
  if (responder == nullptr) return std::nullopt;
  return responder->completeHeldTolvexHttpRequest(request.method, request.path, request.body);
}

}  // namespace mx::demo
