#pragma once

// The server layer's handle on the controller's protocol engines. The accessors declared so
// far follow the tick lock in slot order; the others come between them later.

#include <cstdint>
#include <functional>
#include <string>

#include "ITickLockSource.h"

class UnifiedDeviceManager;
namespace tolvex {
class TolvexManager;
}

class INetworkManagers : public ITickLockSource {
 public:
  ~INetworkManagers() override = default;
  // References meant for use between ticks or under the tick lock.
  virtual UnifiedDeviceManager& unifiedDeviceManager() = 0;
  virtual tolvex::TolvexManager& tolvexManager() = 0;
  // Whether the Tolvex protocol's mode is not disabled.
  virtual bool isTolvexEnabled() = 0;
  // True while device communication is paused (a quiet firmware update, a rediscovery).
  virtual bool isCommunicationPaused() = 0;
  // The RDM poll manager forgets its pollers and sensor histories.
  virtual void clearRdmPolling() = 0;
  // Pauses the protocol work and returns once a running tick has ended; resume undoes it.
  virtual void suspendTickMonitoring() = 0;
  virtual void resumeTickMonitoring() = 0;

  using BindFailureCallback = std::function<void(uint16_t port, const std::string& error)>;
  using BindRecoveredCallback = std::function<void(uint16_t port)>;
  using PortSharedCallback = std::function<void(uint16_t port, bool shared)>;
  // Replace the socket manager's callbacks; sockets made later get copies.
  virtual void setBindFailureCallback(BindFailureCallback callback) = 0;
  virtual void setBindRecoveredCallback(BindRecoveredCallback callback) = 0;
  virtual void setPortSharedCallback(PortSharedCallback callback) = 0;
};
