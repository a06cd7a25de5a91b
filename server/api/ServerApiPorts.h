#pragma once

// What the server core needs of the engines and of crash reporting, as narrow interfaces: the
// runtime adapts its network managers and its crash-report service to them, tests use fakes.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

struct SignetSettings;

// The engine settings that a saved settings document or an interface change applies.
class IServerNetworkManagers {
 public:
  virtual ~IServerNetworkManagers() = default;
  // Protocol ids 1 RDM, 2 Art-Net, 4 LLRP, 7 Tolvex, 8 Sig-Net; modes 0 active, 1 passive,
  // 2 disabled.
  virtual void setProtocolMode(uint8_t protocol, int32_t mode) = 0;
  // Nothing: on-demand polling only.
  virtual void setSensorPollingInterval(std::optional<uint32_t> intervalSeconds) = 0;
  virtual void setAllowPassiveTransport(bool allow) = 0;
  virtual void applySignetSettings(const SignetSettings& settings) = 0;
  virtual void startDiscoveryWindow(std::chrono::milliseconds duration, bool promotePassive) = 0;
  virtual bool isTolvexEnabled() = 0;
  virtual void refreshTolvexDevice(const std::string& requestId) = 0;
  // True while device communication is paused for a firmware update.
  virtual bool isCommunicationPaused() = 0;
};

// Crash reporting and artifact uploads.
class IServerTelemetry {
 public:
  virtual ~IServerTelemetry() = default;
  virtual bool crashReportingRunning() = 0;
  // An object with "id", "email", "username" for the non-empty ones; nothing removes it.
  virtual void setCrashReportUser(const std::optional<nlohmann::json>& user) = 0;
  virtual void scheduleSentryUploads() = 0;
  virtual void setArtifactUploadsEnabled(bool enabled) = 0;
};
