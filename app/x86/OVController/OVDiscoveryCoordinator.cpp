#include "OVDiscoveryCoordinator.h"

#include "OVLogging.h"

namespace {
const char* modeName(ProtocolMode mode) {
  switch (mode) {
    case ProtocolMode::Active:
      return "active";
    case ProtocolMode::Passive:
      return "passive";
    case ProtocolMode::Disabled:
      return "disabled";
  }
  return "unknown";
}
}  // namespace

OVDiscoveryCoordinator::OVDiscoveryCoordinator(MonotonicNanos clock)
    : clock_(clock ? std::move(clock) : MonotonicNanos(monotonicNanos)) {}

void OVDiscoveryCoordinator::registerProtocol(ProtocolKey key, IProtocolManager* engine) {
  if (engine == nullptr) return;
  protocolManagers_[key] = engine;
  configuredModes_[key] = engine->getMode();
  updateMode(key);
}

void OVDiscoveryCoordinator::setConfiguredMode(ProtocolKey key, ProtocolMode mode) {
  configuredModes_[key] = mode;
  updateMode(key);
}

ProtocolMode OVDiscoveryCoordinator::protocolMode(ProtocolKey key) const {
  const auto it = protocolManagers_.find(key);
  return it == protocolManagers_.end() ? ProtocolMode::Active : it->second->getMode();
}

ProtocolMode OVDiscoveryCoordinator::configuredMode(ProtocolKey key) const {
  const auto it = configuredModes_.find(key);
  return it == configuredModes_.end() ? ProtocolMode::Active : it->second;
}

ProtocolMode OVDiscoveryCoordinator::effectiveMode(ProtocolKey key) const {
  const ProtocolMode configured = configuredMode(key);
  if (configured == ProtocolMode::Disabled) return configured;
  if (windowActive_.load() && promotePassive_) return ProtocolMode::Active;
  return configured;
}

void OVDiscoveryCoordinator::startDiscoveryWindow(int64_t durationNanos, bool promotePassive) {
  OVLOG(2)
      .event("controller.discovery.all_active_start")
      .metadata("durationS", static_cast<long long>(durationNanos / 1'000'000'000))
      .metadata("promotePassive", promotePassive)
      .message("Discovery window started");
  windowActive_.store(true);
  windowEnd_ = clock_() + durationNanos;
  promotePassive_ = promotePassive;
  applyModes();
}

OVDiscoveryCoordinator::WindowFinished OVDiscoveryCoordinator::stopDiscoveryWindow() {
  if (!windowActive_.load()) return {};
  windowActive_.store(false);
  promotePassive_ = false;
  OVPLOG_INFO << "OVDiscoveryCoordinator: discovery window interrupted, restoring configured "
                 "protocol modes";
  return endWindow();
}

OVDiscoveryCoordinator::WindowFinished OVDiscoveryCoordinator::tick(int64_t now) {
  if (!windowActive_.load() || now < windowEnd_) return {};
  windowActive_.store(false);
  promotePassive_ = false;
  OVLOG(2).event("controller.discovery.all_active_end").message("Discovery window ended");
  return endWindow();
}

OVDiscoveryCoordinator::WindowFinished OVDiscoveryCoordinator::endWindow() {
  applyModes();
  return windowFinishedCallback_;
}

void OVDiscoveryCoordinator::setWindowFinishedCallback(WindowFinished callback) {
  windowFinishedCallback_ = std::move(callback);
}

void OVDiscoveryCoordinator::updateMode(ProtocolKey key) {
  const auto it = protocolManagers_.find(key);
  if (it == protocolManagers_.end()) return;
  const ProtocolMode mode = effectiveMode(key);
  it->second->setMode(mode);
  OVLOG(1)
      .event("controller.discovery.protocol_mode_change")
      .metadata("protocol", it->second->name())
      .metadata("mode", modeName(mode))
      .message("Protocol mode changed");
}

void OVDiscoveryCoordinator::applyModes() {
  for (const auto& [key, engine] : protocolManagers_) engine->setMode(effectiveMode(key));
}
