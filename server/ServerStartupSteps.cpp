#include "ServerStartupSteps.h"

#include <map>
#include <stdexcept>

#include "IMetadataRepository.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "StringFunctions.h"

std::string ensureInstallId(IMetadataRepository& metadata) {
  return ensureInstallId(metadata, OVLogging::LogSession::instance());
}

std::string ensureInstallId(IMetadataRepository& metadata, OVLogging::LogSession& session) {
  std::map<std::string, std::string> entries;
  // A read failure must not look like a first start: that would replace the stored id.
  if (!metadata.getAllMetadata(entries))
    throw std::runtime_error("Failed to read the stored install_id");
  auto stored = entries.find(kInstallIdKey);
  if (stored != entries.end() && !stored->second.empty()) {
    session.setInstallId(stored->second);
    return stored->second;
  }
  const std::string id = StringFunctions::generateUuidString();
  if (!metadata.storeMetadata({{kInstallIdKey, id}}))
    OVLOG(3).message("Failed to persist install_id");
  session.setInstallId(id);
  OVLOG(2).metadata(kInstallIdKey, id).message("Generated new install_id");
  return id;
}

RunningDelay readRunningDelay(const OVConfig& config) {
  // The raw value: the getter's own fallback would hide a configured 0 or a negative delay.
  RunningDelay delay;
  delay.configuredMs = config.getInt("server.running_delay_ms", kDefaultRunningDelayMs);
  delay.effectiveMs = delay.configuredMs < 1                        ? kDefaultRunningDelayMs
                      : delay.configuredMs > kLongestRunningDelayMs ? kLongestRunningDelayMs
                                                                    : delay.configuredMs;
  if (delay.effectiveMs != delay.configuredMs) {
    OVLogging::LogBuilder(__FILE__, "setupEventLoopCallbacks", __LINE__)
        .withLevel(3)
        .metadata("key", "server.running_delay_ms")
        .metadata("configuredMs", delay.configuredMs)
        .metadata("effectiveMs", delay.effectiveMs)
        .message("Runtime timing config clamped");
  }
  return delay;
}

void logServerRunning(int32_t delayMs) {
  OVLogging::LogBuilder(__FILE__, "markServerRunning", __LINE__)
      .withLevel(2)
      .metadata("delayMs", delayMs)
      .message("Server status changed to RUNNING");
}

mx::http::WsPayloadLogOptions makeWsPayloadLogOptions(const OVConfig& config) {
  mx::http::WsPayloadLogOptions options;
  options.enabled = config.getLoggingWsPayloadEnabled();
  options.networkLiveIntervalMs = int64_t(config.getLoggingWsPayloadNetworkLiveIntervalMs());
  options.maxPayloadBytes = int64_t(config.getLoggingWsPayloadMaxPayloadBytes());
  return options;
}
