#pragma once

// The server layer's handle on the controller's protocol engines. The accessors declared so
// far follow the tick lock in slot order; the others come between them later.

#include "ITickLockSource.h"
#include "RdmUid.h"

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
  // Makes every sensor read of the device due now when its field poller runs and it has
  // sensors; otherwise nothing. The flag is kept for those reads.
  virtual void requestRdmPoll(const RdmUid& uid, bool allowPassiveTransport) = 0;
};
