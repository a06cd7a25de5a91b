#include "DemoLifecycleService.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "BoundedJson.h"
#include "ExecutableDirectory.h"
#include "OVLogging.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTerminateWaitMs = 2000;
constexpr const char* kEmptyConfigName = "marlix-demo.json";

std::string newReadinessToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw DemoStartFailedError("Unable to make a demo readiness token");
  std::string text;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    text += digits;
  }
  return text;
}

// The demo refuses a configuration file that does not exist, where the server runs on
// defaults: such a server hands its demo an empty one.
fs::path childConfigPath(const fs::path& configPath, const fs::path& writableRoot) {
  std::error_code ec;
  if (!configPath.empty() && fs::is_regular_file(configPath, ec)) return configPath;
  fs::path empty = writableRoot / kEmptyConfigName;
  int fd = open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || write(fd, "{}", 2) != 2) {
    if (fd >= 0) close(fd);
    throw DemoStartFailedError("Unable to write " + empty.string());
  }
  close(fd);
  return empty;
}

}  // namespace

const char* demoLifecycleStateText(DemoLifecycleState state) {
  switch (state) {
    case DemoLifecycleState::Starting:
      return "starting";
    case DemoLifecycleState::Running:
      return "running";
    case DemoLifecycleState::Failed:
      return "failed";
    case DemoLifecycleState::Stopped:
      break;
  }
  return "stopped";
}

fs::path demoServerExecutablePath() { return executableDirectory() / "marlix-demo-server"; }

DemoLifecycleService::DemoLifecycleService(DemoLifecycleOptions options, Spawner spawner,
                                           Probe probe)
    : options_(std::move(options)), spawner_(std::move(spawner)), probe_(std::move(probe)) {
  if (!spawner_) spawner_ = mx::spawnChildProcess;
  if (!probe_) probe_ = &DemoLifecycleService::probeReady;
  // The child starts in another folder: it gets absolute paths.
  std::error_code ec;
  for (fs::path* path : {&options_.configPath, &options_.writableRoot}) {
    if (path->empty()) continue;
    fs::path absolute = fs::absolute(*path, ec);
    if (!ec) *path = absolute.lexically_normal();
  }
}

DemoLifecycleService::~DemoLifecycleService() {
  shutdown();
  if (watcher_.joinable()) watcher_.join();
}

bool DemoLifecycleService::supported() const {
  std::error_code ec;
  return !options_.executablePath.empty() && fs::exists(options_.executablePath, ec) &&
         access(options_.executablePath.c_str(), X_OK) == 0;
}

std::string DemoLifecycleService::baseUrl() const {
  return "http://" + options_.listenHost + ":" + std::to_string(options_.listenPort);
}

nlohmann::json DemoLifecycleService::stateJson() const {
  nlohmann::json document = {{"state", demoLifecycleStateText(state_)}, {"supported", supported()}};
  if (state_ == DemoLifecycleState::Starting || state_ == DemoLifecycleState::Running)
    document["baseUrl"] = baseUrl() + "/api";
  if (!lastError_.empty()) document["error"] = lastError_;
  if (runtimeInfo_ && !runtimeInfo_->is_null()) document["runtime"] = *runtimeInfo_;
  return document;
}

nlohmann::json DemoLifecycleService::currentState() {
  std::lock_guard lock(stateLock_);
  return stateJson();
}

void DemoLifecycleService::terminateChild() {
  if (!child_) return;
  child_->terminate(kTerminateWaitMs);
  child_.reset();
}

mx::ChildProcessOptions DemoLifecycleService::childOptions(
    const std::string& readinessToken) const {
  mx::ChildProcessOptions child;
  child.executable = options_.executablePath;
  child.workingDirectory = options_.workingDirectory;
  child.consoleLogPath = options_.writableRoot / "logs" / "demo-server-console.log";
  child.arguments = {
      "--listen-ip",     options_.listenHost,
      "--listen-port",   std::to_string(options_.listenPort),
      "--config",        childConfigPath(options_.configPath, options_.writableRoot).string(),
      "--writable-root", options_.writableRoot.string(),
      "--parent-pid",    std::to_string(getpid())};
  child.environment = {{kDemoReadinessTokenVariable, readinessToken}};
  return child;
}

void DemoLifecycleService::failStart(uint64_t generation, const std::string& reason) {
  {
    std::lock_guard lock(stateLock_);
    if (generation_ == generation) {
      terminateChild();
      state_ = DemoLifecycleState::Failed;
      lastError_ = reason;
    }
  }
  throw DemoStartFailedError(reason);
}

nlohmann::json DemoLifecycleService::start() {
  if (!supported()) throw DemoUnsupportedError();
  std::unique_lock transition(transitionLock_, std::try_to_lock);
  if (!transition.owns_lock())
    throw DemoConflictError("A demo mode transition is already in progress");

  uint64_t own = 0;
  {
    std::lock_guard lock(stateLock_);
    if (state_ == DemoLifecycleState::Running && child_ && child_->isRunning()) return stateJson();
    terminateChild();
    own = ++generation_;
    everStarted_ = true;
    state_ = DemoLifecycleState::Starting;
    lastError_.clear();
    runtimeInfo_.reset();
  }

  std::error_code ec;
  fs::create_directories(options_.writableRoot, ec);
  std::unique_ptr<mx::IChildProcess> started;
  std::string readinessToken;
  try {
    readinessToken = newReadinessToken();
    started = spawner_(childOptions(readinessToken));
  } catch (const std::exception& e) {
    failStart(own, e.what());
  }
  {
    std::lock_guard lock(stateLock_);
    if (generation_ != own) {
      started->terminate(kTerminateWaitMs);
      throw DemoConflictError("Demo startup was cancelled");
    }
    child_ = std::move(started);
  }

  const std::string url = baseUrl();
  std::string reason = "Demo server did not become ready";
  for (int attempt = 0; attempt < options_.readinessAttempts; ++attempt) {
    {
      std::lock_guard lock(stateLock_);
      if (generation_ != own) throw DemoConflictError("Demo startup was cancelled");
      if (!child_ || !child_->isRunning()) {
        reason = "Demo server exited during startup";
        break;
      }
    }
    std::optional<nlohmann::json> answer;
    try {
      answer = probe_(url, readinessToken);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (answer) {
      std::lock_guard lock(stateLock_);
      if (generation_ != own) throw DemoConflictError("Demo startup was cancelled");
      state_ = DemoLifecycleState::Running;
      lastError_.clear();
      if (!answer->is_discarded())
        runtimeInfo_ = std::make_unique<nlohmann::json>(std::move(*answer));
      if (!watcherRunning_.exchange(true)) {
        if (watcher_.joinable()) watcher_.join();
        watcher_ = std::thread([this] { watchChild(); });
      }
      OVLOG(2).metadata("baseUrl", url).message("Demo server ready");
      return stateJson();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.readinessPollIntervalMs));
  }
  failStart(own, reason);
  return {};  // not reached: failStart throws
}

void DemoLifecycleService::watchChild() {
  pthread_setname_np(pthread_self(), "demo-watch");
  while (watcherRunning_) {
    {
      std::unique_lock lock(watcherLock_);
      watcherWake_.wait_for(lock, std::chrono::milliseconds(options_.watchIntervalMs),
                            [this] { return !watcherRunning_; });
    }
    if (!watcherRunning_) return;
    std::lock_guard lock(stateLock_);
    if (state_ == DemoLifecycleState::Running && child_ && !child_->isRunning()) {
      OVLOG(4).message("Demo server exited unexpectedly");
      child_.reset();
      state_ = DemoLifecycleState::Failed;
      lastError_ = "Demo server exited unexpectedly";
      runtimeInfo_.reset();
    }
  }
}

void DemoLifecycleService::stopWatcher() {
  if (!watcherRunning_.exchange(false)) return;
  { std::lock_guard lock(watcherLock_); }
  watcherWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

nlohmann::json DemoLifecycleService::stop() {
  {
    std::lock_guard lock(stateLock_);
    ++generation_;
  }
  std::lock_guard transition(transitionLock_);
  stopWatcher();
  std::lock_guard lock(stateLock_);
  terminateChild();
  state_ = DemoLifecycleState::Stopped;
  lastError_.clear();
  runtimeInfo_.reset();
  return stateJson();
}

bool DemoLifecycleService::shutdown() {
  {
    std::lock_guard lock(stateLock_);
    ++generation_;
  }
  stopWatcher();
  std::lock_guard lock(stateLock_);
  terminateChild();
  state_ = DemoLifecycleState::Stopped;
  return everStarted_;
}

std::optional<nlohmann::json> DemoLifecycleService::probeReady(const std::string& baseUrl,
                                                               const std::string& readinessToken) {
  httplib::Client client(baseUrl);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(2));
  auto response = client.Get("/api/server/state");
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  // Any other listener on the port, a stale demo among them, is not the child just started.
  if (readinessToken.empty() ||
      response->get_header_value(kDemoReadinessTokenHeader) != readinessToken)
    return std::nullopt;
  return mx::parseJsonOrDiscarded(response->body);
}
