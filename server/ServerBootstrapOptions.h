#pragma once

// The start-up records both programs fill and hand to ServerBootstrap: plain option values,
// and the callables through which the shared runtime reaches what differs between them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

class OVConfig;
class OVController;
class OVX86NetworkLinkManager;
class NetworkController;
struct MarlixRuntimeServices;
namespace SQLite {
class Database;
}

inline constexpr uint16_t kDefaultListenPort = 3080;

struct ServerBootstrapOptions {
  bool sentryEnabled = false;
  bool consoleLogEnabled = true;
  // The console shows warnings and errors only; the log file keeps the configured level.
  bool consoleLogWarningsOnly = false;
  bool consoleLogHasOnSwitch = true;  // false: the program has no --console-log
  std::string sessionId;  // empty: the log session makes its own
  int64_t parentPid = 0;  // above 0 starts the parent-process watchdog
  std::string pcapReplayPath;
  double replaySpeed = 1.0;
  std::string listenIp = "127.0.0.1";
  uint16_t listenPort = 0;  // 0: kDefaultListenPort, put in by ServerBootstrap
  int32_t historyDebounceMs = 10000;
  int32_t historyRetentionDays = 30;
  std::string firmwareCatalogPath;
  std::filesystem::path configPath;
  // The demo child's proof for the readiness probe; filled by the demo entry.
  std::string readinessToken;
};

// The platform's own runtime controls behind the HTTP runtime-control routes; each may be
// empty.
struct RuntimeControlHooks {
  std::function<nlohmann::json()> state;
  std::function<nlohmann::json()> pause;
  std::function<nlohmann::json()> resume;
  // The flag tells whether the reset request was accepted.
  std::function<std::pair<nlohmann::json, bool>()> reset;
};

// Every callable may be empty (it is then skipped) except the two factories.
struct ServerPlatformProviders {
  // Called at every runtime start; a platform whose links outlive one runtime (the demo's
  // simulated ones) hands the same manager out each time.
  std::function<std::shared_ptr<OVX86NetworkLinkManager>()> createNetworkLinkManager;
  std::function<std::unique_ptr<OVController>(const ServerBootstrapOptions&, const OVConfig&)>
      createController;
  std::function<void()> onControllerTick;  // tick thread, right before the controller's tick
  std::function<void()> tickGate;          // tick thread, first on every pass; may block
  std::function<void()> stopPlatform;      // shut-down, before the runtime host stops
  std::function<void()> releasePlatform;   // shut-down, after the runtime host stopped
  std::function<void(SQLite::Database&)> prepareStore;  // once, before any repository
  // Each runtime's services once their network controller is built; a holder reaches them
  // through a RuntimeAccessScope, since they are cleaned up when that runtime stops.
  std::function<void(const std::shared_ptr<MarlixRuntimeServices>&)> onNetworkControllerCreated;
  // The preset device id for a stable device key; nothing means none.
  std::function<std::optional<std::string>(const std::string&)> resolveDeviceId;
  RuntimeControlHooks runtimeControlHooks;

  bool demoModeSupported = false;
  // 1: the runtime starts at once; anything else: when a rig is opened.
  int32_t runtimeStartMode = 0;
};
