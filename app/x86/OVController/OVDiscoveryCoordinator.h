#pragma once

// Owns the operating mode of every protocol engine of the controller. Each engine has a
// configured mode that the server layer chooses; a discovery window is a limited time during
// which, when it promotes, every engine configured passive runs active. When the window ends
// each engine gets its configured mode back and the window-finished callback is due.
//
// No lock of its own: `tick`, the window operations and `setConfiguredMode` run under the
// controller mutex. The callback is handed back to the caller instead of being called here,
// so that the caller runs it after releasing that mutex (the callback may take the tick lock
// or the network operation lock).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "IProtocolManager.h"
#include "MonotonicClock.h"
#include "ProtocolMode.h"

class OVDiscoveryCoordinator {
 public:
  using ProtocolKey = uint8_t;  // UnifiedDevice::Protocol
  using WindowFinished = std::function<void()>;

  explicit OVDiscoveryCoordinator(MonotonicNanos clock = monotonicNanos);

  void registerProtocol(ProtocolKey key, IProtocolManager* engine);
  void setConfiguredMode(ProtocolKey key, ProtocolMode mode);
  // The engine's current mode as it reports it; active when none is registered.
  ProtocolMode protocolMode(ProtocolKey key) const;
  ProtocolMode configuredMode(ProtocolKey key) const;
  ProtocolMode effectiveMode(ProtocolKey key) const;

  // A window started while another runs replaces it without ending it.
  void startDiscoveryWindow(int64_t durationNanos, bool promotePassive);
  // Each returns the window-finished callback when this call ended a window (empty
  // otherwise); the caller runs it once its own locks are released.
  [[nodiscard]] WindowFinished stopDiscoveryWindow();
  [[nodiscard]] WindowFinished tick(int64_t now);

  void setWindowFinishedCallback(WindowFinished callback);
  bool isWindowActive() const { return windowActive_.load(); }
  bool promotesPassive() const { return promotePassive_; }
  int64_t windowEnd() const { return windowEnd_; }

 private:
  void updateMode(ProtocolKey key);
  void applyModes();
  WindowFinished endWindow();

  MonotonicNanos clock_;
  std::map<ProtocolKey, IProtocolManager*> protocolManagers_;
  std::map<ProtocolKey, ProtocolMode> configuredModes_;
  int64_t windowEnd_ = 0;
  std::atomic<bool> windowActive_{false};
  bool promotePassive_ = false;
  WindowFinished windowFinishedCallback_;
};
