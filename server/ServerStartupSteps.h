#pragma once

// Small steps of the server's start-up: the install id kept in the store, the delayed
// RUNNING status of a new runtime, and the WebSocket payload logging options.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "WsPayloadLogOptions.h"

class IMetadataRepository;
class OVConfig;
namespace OVLogging {
class LogSession;
}

inline constexpr const char* kInstallIdKey = "install_id";

// The stored "install_id", or a new one stored in its place when it is missing or empty (a
// failed write is logged and the id still used for this run). Either way the id becomes the
// log session's install id. A failure to read the metadata throws std::runtime_error.
std::string ensureInstallId(IMetadataRepository& metadata);
std::string ensureInstallId(IMetadataRepository& metadata, OVLogging::LogSession& session);

// `server.running_delay_ms` as configured and as used: below 1 gives 200, above 10000 gives
// 10000; a clamped value is logged.
struct RunningDelay {
  int32_t configuredMs = 0;
  int32_t effectiveMs = 0;
};
inline constexpr int32_t kDefaultRunningDelayMs = 200;
inline constexpr int32_t kLongestRunningDelayMs = 10000;
RunningDelay readRunningDelay(const OVConfig& config);

// Runs a closure once after a delay on the handler thread (the HTTP server's timers, or a
// manual timer in tests).
using RunAfter = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

inline constexpr int32_t kServerStatusRunning = 3;
void logServerRunning(int32_t delayMs);

// Sets the network controller's status to RUNNING, unless the runtime that owned it has
// already gone.
template <typename NetworkControllerType>
void markServerRunning(const std::weak_ptr<NetworkControllerType>& controller, int32_t delayMs) {
  const std::shared_ptr<NetworkControllerType> alive = controller.lock();
  if (!alive) return;
  alive->setServerStatus(kServerStatusRunning);
  logServerRunning(delayMs);
}

// Schedules markServerRunning after the effective running delay. The closure holds the
// controller weakly: a runtime stopped within the delay is never touched.
template <typename NetworkControllerType>
void setupEventLoopCallbacks(const std::shared_ptr<NetworkControllerType>& controller,
                             const OVConfig& config, const RunAfter& runAfter) {
  const RunningDelay delay = readRunningDelay(config);
  runAfter(std::chrono::milliseconds(delay.effectiveMs),
           [weak = std::weak_ptr<NetworkControllerType>(controller), ms = delay.effectiveMs] {
             markServerRunning(weak, ms);
           });
}

// The defaults, each replaced by its configuration getter.
mx::http::WsPayloadLogOptions makeWsPayloadLogOptions(const OVConfig& config);
