#pragma once

// The server layer's handle on the controller's protocol engines: one table of operations in a
// fixed order, which the controller-backed implementation and the runtime's stand-by proxy
// both follow.
//
// Locks: slot 1 is the tick lock. Its holder, like a holder of the command coordinator's mutex,
// never calls the operations that take the controller mutex themselves (setProtocolMode,
// startDiscoveryWindow, stopDiscoveryWindow, setDiscoveryWindowFinishedCallback,
// setTolvexEnabled, suspendTickMonitoring), nor slot 1 again. Receive handlers and the command
// pipeline's reply feeds never take the tick lock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IProtocolManager.h"  // the engines' ProtocolMode
#include "ITickLockSource.h"
#include "OVPollManager.h"
#include "RdmUid.h"

class UnifiedDeviceManager;
class RdmControllerManager;
class ArtNetRemoteDeviceManager;
class OVControllerRdmDeviceInfoManager;
struct RdmResponseDetails;
struct ResolvedDevice;
struct SignetSettings;
namespace tolvex {
class TolvexManager;
}
namespace OV::LLRP {
class LlrpDeviceManager;
class LlrpUnifiedDeviceBridge;
}  // namespace OV::LLRP
namespace ovcontroller::signet_support {
struct SignetSetRequest;
}

class INetworkManagers : public ITickLockSource {
 public:
  using SignetSetCompletion = std::function<void(bool success, const std::string& text)>;
  using WindowFinishedCallback = std::function<void()>;
  using RdmResponseListener = std::function<void(const RdmResponseDetails&)>;
  using BindFailureCallback = std::function<void(uint16_t port, const std::string& message)>;
  using BindRecoveredCallback = std::function<void(uint16_t port)>;
  using PortSharedCallback = std::function<void(uint16_t port, bool shared)>;

  ~INetworkManagers() override = default;

  // Slot 1, lockTick, is ITickLockSource's.

  // References meant for use between ticks or under the tick lock.
  virtual UnifiedDeviceManager& unifiedDeviceManager() = 0;
  virtual tolvex::TolvexManager& tolvexManager() = 0;
  virtual RdmControllerManager& rdmControllerManager() = 0;
  virtual ArtNetRemoteDeviceManager& artNetRemoteDeviceManager() = 0;
  virtual OVControllerRdmDeviceInfoManager& rdmDeviceInfoManager() = 0;
  virtual OV::LLRP::LlrpDeviceManager& llrpDeviceManager() = 0;
  virtual OV::LLRP::LlrpUnifiedDeviceBridge& llrpUnifiedDeviceBridge() = 0;

  virtual void refreshTolvexDevice(const std::string& ip) = 0;
  // The mode of a UnifiedDevice::Protocol id as its registered engine reports it; no lock.
  virtual ProtocolMode protocolMode(uint8_t protocol) = 0;
  virtual void setProtocolMode(uint8_t protocol, ProtocolMode mode) = 0;
  virtual void applySignetSettings(const SignetSettings& settings) = 0;
  // A Sig-Net configuration write; false (the completion dropped uncalled) when not taken.
  virtual bool sendSignetRdm(const ovcontroller::signet_support::SignetSetRequest& request,
                             SignetSetCompletion completion) = 0;
  virtual void startDiscoveryWindow(int64_t durationNanos, bool promotePassive) = 0;
  virtual void stopDiscoveryWindow() = 0;
  virtual void setDiscoveryWindowFinishedCallback(WindowFinishedCallback callback) = 0;
  virtual bool isDiscoveryWindowActive() = 0;
  // Whether the Tolvex protocol's mode is not disabled.
  virtual bool isTolvexEnabled() = 0;
  // True while device communication is paused (a quiet firmware update, a rediscovery).
  virtual bool isCommunicationPaused() = 0;
  virtual void setTolvexEnabled(bool enabled) = 0;
  virtual void clearRdmPolling() = 0;
  virtual void suspendTickMonitoring() = 0;
  virtual void resumeTickMonitoring() = 0;
  virtual void enterRdmBurstMode() = 0;
  virtual void setSensorPollingInterval(OVPollManager::SensorPollingSetting setting) = 0;
  virtual void setAllowPassiveTransport(bool allow) = 0;
  virtual void requestSensorRefresh(const RdmUid& uid, bool allowPassive) = 0;
  // One RDM message from its start code, tried over the device's transports in its order
  // (Art-RDM, then LLRP; Sig-Net is not sent here). True when one took it.
  virtual bool sendArtRdm(const ResolvedDevice& device, std::vector<uint8_t> frame) = 0;
  virtual std::vector<OVPollManager::SensorSample> sensorHistory(const RdmUid& uid,
                                                                 uint8_t sensor) = 0;
  // Called for every RDM answer of any transport, after the listeners added before it.
  virtual void addRdmResponseListener(RdmResponseListener listener) = 0;
  // The socket manager's callbacks for the sockets it makes from now on; the port-shared one
  // also reaches the sockets made so far, and a shared one reports itself at once.
  virtual void setBindFailureCallback(BindFailureCallback callback) = 0;
  virtual void setBindRecoveredCallback(BindRecoveredCallback callback) = 0;
  virtual void setPortSharedCallback(PortSharedCallback callback) = 0;
};
