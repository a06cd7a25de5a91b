#pragma once

// Starts the demo server as a child process on request, waits until it answers, watches it
// and stops it, and reports all of it as a small state document for the demo routes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ChildProcess.h"

struct DemoLifecycleOptions {
  std::filesystem::path executablePath;
  std::filesystem::path workingDirectory;
  // Relative paths are taken against the server's folder at construction.
  std::filesystem::path configPath;
  std::filesystem::path writableRoot;
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 3090;
  int64_t readinessPollIntervalMs = 250;
  int readinessAttempts = 40;
  int64_t watchIntervalMs = 1000;
};

enum class DemoLifecycleState { Stopped = 0, Starting = 1, Running = 2, Failed = 3 };
const char* demoLifecycleStateText(DemoLifecycleState state);

class DemoUnsupportedError : public std::runtime_error {
 public:
  DemoUnsupportedError() : std::runtime_error("Demo mode is not available for this installation") {}
};
class DemoConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DemoStartFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "marlix-demo-server" beside the running program.
std::filesystem::path demoServerExecutablePath();

// The child proves it is the one just started by answering with this header, whose value it
// got in this environment variable.
inline constexpr const char* kDemoReadinessTokenVariable = "MARLIX_DEMO_READINESS_TOKEN";
inline constexpr const char* kDemoReadinessTokenHeader = "X-Marlix-Readiness-Token";

class DemoLifecycleService {
 public:
  using Spawner = std::function<std::unique_ptr<mx::IChildProcess>(const mx::ChildProcessOptions&)>;
  // The child's answer on the base URL when it carries the token; a body that is not JSON
  // is a discarded value.
  using Probe = std::function<std::optional<nlohmann::json>(const std::string& baseUrl,
                                                            const std::string& readinessToken)>;

  // Empty callables take spawnChildProcess and probeReady.
  DemoLifecycleService(DemoLifecycleOptions options, Spawner spawner = {}, Probe probe = {});
  ~DemoLifecycleService();
  DemoLifecycleService(const DemoLifecycleService&) = delete;
  DemoLifecycleService& operator=(const DemoLifecycleService&) = delete;

  // Blocks until the child is ready or the start fails; throws the three errors above.
  nlohmann::json start();
  nlohmann::json stop();
  nlohmann::json currentState();
  // Ends the child for good at server shut-down; keeps the error and runtime document. True
  // when demo mode was started in this run at all.
  bool shutdown();

  static std::optional<nlohmann::json> probeReady(const std::string& baseUrl,
                                                  const std::string& readinessToken);

 private:
  nlohmann::json stateJson() const;  // caller holds stateLock_
  std::string baseUrl() const;
  bool supported() const;
  mx::ChildProcessOptions childOptions(const std::string& readinessToken) const;
  void watchChild();
  void stopWatcher();
  void terminateChild();  // caller holds stateLock_
  void failStart(uint64_t generation, const std::string& reason);

  DemoLifecycleOptions options_;
  Spawner spawner_;
  Probe probe_;
  std::mutex stateLock_;
  std::mutex transitionLock_;
  DemoLifecycleState state_ = DemoLifecycleState::Stopped;
  std::string lastError_;
  std::unique_ptr<nlohmann::json> runtimeInfo_;  // the child's readiness answer
  std::unique_ptr<mx::IChildProcess> child_;
  uint64_t generation_ = 0;
  bool everStarted_ = false;  // under stateLock_
  std::thread watcher_;
  std::atomic<bool> watcherRunning_{false};
  std::mutex watcherLock_;
  std::condition_variable watcherWake_;
};
