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

  // Protocol numbers as the unified device numbers them: RDM 1, Art-Net 2, LLRP 4, Tolvex 7,
  // Sig-Net 8. Mode 0 active, 1 passive, 2 disabled. Engines without modes are all active.
  virtual int32_t protocolMode(int32_t /*protocol*/) { return 0; }
  virtual bool isDiscoveryWindowActive() { return false; }
  // Runs when a discovery window ends: on the tick thread when it runs out, on the stopper's
  // thread when stopped early. An empty function removes it.
  using DiscoveryWindowFinishedCallback = std::function<void()>;
  virtual void setProtocolModeListener(DiscoveryWindowFinishedCallback /*callback*/) {}
};
