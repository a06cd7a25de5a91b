#include "DemoServerProgram.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "DemoDatabaseSeeder.h"
#include "DemoLifecycleService.h"
#include "DemoRuntime.h"
#include "DemoTolvexClient.h"
#include "DemoVenueScene.h"
#include "ExecutableDirectory.h"
#include "Keldra.h"
#include "ListenPortOption.h"
#include "MacAddressResolver.h"
#include "NetworkController.h"
#include "OVConfig.h"
#include "OVController.h"
#include "ParentProcessWatchdog.h"
#include "RuntimeAccessScope.h"
#include "ServerBootstrap.h"
#include "WritablePaths.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace mx::demo {

namespace {

using Json = nlohmann::json;

constexpr const char* kWritableRootVariable = "MARLIX_WRITABLE_ROOT";
constexpr char kParentGoneMessage[] = "Demo server parent process is gone, exiting\n";

// From the watchdog's thread: nothing of the server's shut-down may run any more.
void onParentProcessGone() {
  const ssize_t ignored =
      ::write(STDERR_FILENO, kParentGoneMessage, sizeof(kParentGoneMessage) - 1);
  (void)ignored;
  ::_exit(0);
}

// A path with its symbolic links resolved as far as it exists, for comparing folders.
fs::path comparable(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved.lexically_normal();
}

// Whether `outer` is `inner` or one of the folders above it.
bool containsOrEquals(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing separator of "a/b/"
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The runtime-control side of the providers: each reports the runtime's status after acting.
RuntimeControlHooks controlHooks(const std::shared_ptr<DemoRuntime>& runtime) {
  RuntimeControlHooks hooks;
  hooks.state = [runtime] { return runtime->statusJson(); };
  hooks.pause = [runtime] {
    runtime->pause();
    return runtime->statusJson();
  };
  hooks.resume = [runtime] {
    runtime->resume();
    return runtime->statusJson();
  };
  hooks.reset = [runtime] {
    const bool accepted = runtime->reset();
    return std::make_pair(runtime->statusJson(), accepted);
  };
  return hooks;
}

void releaseProcessHooks() {
  uninstallDemoTolvexRouter();
  MacAddressResolver::instance().setResolveFunction({});
}

}  // namespace

fs::path defaultDemoFilePath(const std::string& fileName, std::ostream& err) {
  try {
    return fs::path(executableDirectory() / fileName).string();
  } catch (const std::exception& e) {
    err << "Cannot resolve the demo data directory, falling back to '" << fileName
        << "': " << e.what() << "\n";
    return fileName;
  }
}

po::options_description buildDemoOptions(std::ostream& err) {
  const std::string scene = defaultDemoFilePath("venue.json", err).string();
  const std::string catalog = defaultDemoFilePath("demo-firmware-catalog.json", err).string();
  const unsigned lineLength = po::options_description::m_default_line_length;
  po::options_description options("Marlix demo server options", lineLength, lineLength / 2);
  options.add_options()("help,h", "Show help message")(
      "listen-ip", po::value<std::string>()->default_value("127.0.0.1"), "HTTP listener address")(
      "listen-port", po::value<mx::ListenPort>()->default_value({kDemoDefaultListenPort}),
      "HTTP listener port")("config", po::value<std::string>()->required(),
                            "Marlix configuration file")(
      "writable-root", po::value<std::string>()->required(), "Exact isolated demo writable root")(
      "parent-pid", po::value<int64_t>()->default_value(0), "Exit when this process disappears")(
      "scene", po::value<std::string>()->default_value(scene), "Demo scene file")(
      "firmware-catalog", po::value<std::string>()->default_value(catalog),
      "Demo firmware catalogue file")("no-console-log", po::bool_switch(),
                                      "Disable console logging (it shows warnings and errors)");
  return options;
}

void setDemoWritableRoot(const fs::path& root) {
  if (::setenv(kWritableRootVariable, root.c_str(), 1) != 0)
    throw std::runtime_error("Unable to set demo writable root");
}

fs::path isolatedDemoRoot(const fs::path& requested, const fs::path& serverRoot) {
  const fs::path demo = fs::absolute(requested).lexically_normal();
  if (!serverRoot.empty() &&
      containsOrEquals(comparable(demo), comparable(fs::absolute(serverRoot))))
    throw std::runtime_error("Demo writable root must be separate from the server's writable root");
  return demo;
}

ServerPlatformProviders makeDemoPlatformProviders(std::shared_ptr<DemoRuntime> runtime,
                                                  const Json& scene) {
  ServerPlatformProviders providers;
  providers.createNetworkLinkManager = [runtime]() -> std::shared_ptr<OVX86NetworkLinkManager> {
    return runtime->serverLinkManager();
  };
  providers.createController = [runtime](const ServerBootstrapOptions&, const OVConfig&) {
    return runtime->createController();
  };
  providers.onControllerTick = [runtime] { runtime->tickDmxGenerators(); };
  providers.tickGate = [runtime] { runtime->waitWhilePaused(); };
  providers.stopPlatform = [runtime] { runtime->stop(); };
  providers.releasePlatform = [] { releaseProcessHooks(); };
  providers.prepareStore = [runtime, scene](SQLite::Database& store) {
    // The server holds the store's lock for this call; the reset worker takes it itself.
    DemoDatabaseSeeder::seedOnStart(*runtime, scene, store,
                                    [] { return Keldra::instance().lock(); });
  };
  providers.onNetworkControllerCreated =
      [runtime](const std::shared_ptr<MarlixRuntimeServices>& services) {
        // A reset while that runtime stops, or after it stopped, rediscovers nothing; the
        // next runtime start hands its own services.
        runtime->setNetworkRediscovery([weak = std::weak_ptr<MarlixRuntimeServices>(services)] {
          RuntimeAccessScope scope(weak.lock(), false);
          if (scope && scope->networkController) scope->networkController->rediscoverNetwork();
        });
      };
  providers.resolveDeviceId = [scene](const std::string& key) {
    return DemoVenueScene::uiUuidForStableKey(scene, key);
  };
  providers.runtimeControlHooks = controlHooks(runtime);
  providers.demoModeSupported = false;
  providers.runtimeStartMode = 1;
  return providers;
}

int runDemoServer(int argc, char** argv, std::ostream& out, std::ostream& err) {
  po::options_description description = buildDemoOptions(err);
  po::variables_map values;
  try {
    po::store(po::parse_command_line(argc, argv, description), values);
    if (values.count("help") != 0) {
      out << description << "\n";
      return 0;
    }
    po::notify(values);
  } catch (const po::error& e) {
    err << e.what() << "\n" << description << "\n";
    return 1;
  }

  try {
    // The server's root as this process inherited it, before the demo replaces it.
    const fs::path root =
        isolatedDemoRoot(values["writable-root"].as<std::string>(), resolveWritableRoot());
    setDemoWritableRoot(root);
    ServerBootstrapOptions options;
    if (const char* token = std::getenv(kDemoReadinessTokenVariable)) {
      options.readinessToken = token;
      ::unsetenv(kDemoReadinessTokenVariable);
    }

    startParentProcessWatchdog(values["parent-pid"].as<int64_t>(), onParentProcessGone,
                               kDemoParentPollMs);

    const std::string configText = values["config"].as<std::string>();
    if (!OVConfig::instance().loadFromFile(configText, out))
      throw std::runtime_error("Unable to load demo server configuration: " + configText);

    const Json scene = DemoVenueScene::load(values["scene"].as<std::string>());
    auto runtime = std::make_shared<DemoRuntime>(scene, root);
    installDemoTolvexRouter(*runtime, root);
    MacAddressResolver::instance().setResolveFunction(
        [scene](const std::string& ip) { return DemoVenueScene::macForIp(scene, ip); });

    ServerPlatformProviders providers = makeDemoPlatformProviders(runtime, scene);
    options.sentryEnabled = false;
    // The simulated rig logs hundreds of info records a second: the console shows warnings
    // and errors, the log file everything at the configured level.
    options.consoleLogEnabled = !values["no-console-log"].as<bool>();
    options.consoleLogWarningsOnly = true;
    options.consoleLogHasOnSwitch = false;
    options.listenIp = values["listen-ip"].as<std::string>();
    options.listenPort = values["listen-port"].as<mx::ListenPort>().value;
    options.historyRetentionDays = 30;
    options.firmwareCatalogPath = values["firmware-catalog"].as<std::string>();
    options.configPath = fs::absolute(configText);

    int32_t code = 0;
    {
      ServerBootstrap bootstrap(OVConfig::instance(), std::move(options), std::move(providers));
      code = bootstrap.run();
    }
    return code;
  } catch (const std::exception& e) {
    releaseProcessHooks();
    err << "Demo server failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace mx::demo
