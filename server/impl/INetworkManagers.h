#pragma once

// The server layer's handle on the controller's protocol engines. The accessors declared so
// far follow the tick lock in slot order; the others come between them later.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ITickLockSource.h"

class ArtNetRemoteDeviceManager;
class RdmDeviceInfoManager;
class UnifiedDeviceManager;
namespace OV::LLRP {
class LlrpDeviceManager;
}
namespace tolvex {
class TolvexManager;
}

// One TLV of a Sig-Net SET.
struct OVSignetSetTlv {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

// A SET for one node (endpoint 0) or one of its endpoints.
struct OVSignetSetRequest {
  std::array<uint8_t, 6> tuid{};
  uint16_t endpoint = 0;
  std::vector<OVSignetSetTlv> tlvs;
  bool flag = false;
};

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

  // The engines' device tables; null where the runtime has no such engine. Read them under
  // the tick lock.
  virtual ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() { return nullptr; }
  virtual RdmDeviceInfoManager* rdmDeviceInfoManager() { return nullptr; }
  virtual OV::LLRP::LlrpDeviceManager* llrpDeviceManager() { return nullptr; }

  // Told once whether the node confirmed a queued SET, on the Sig-Net side's thread.
  using SignetSetConfirmation = std::function<void(bool confirmed, const std::string& message)>;
  // Hands a confirmed SET to the Sig-Net support; false when it was not queued (also when the
  // runtime has no Sig-Net support).
  virtual bool sendSignetSet(OVSignetSetRequest, SignetSetConfirmation) { return false; }
};
