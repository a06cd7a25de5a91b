#pragma once

// The network managers as the API layer holds them for the whole process: every call goes to
// the current runtime generation's managers. While none runs, each operation throws
// MarlixRuntimeUnavailableError or answers its fixed default; callbacks and RDM-response
// listeners are remembered and installed on every generation.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "INetworkManagers.h"

class MarlixRuntimeHost;

class LazyNetworkManagers : public INetworkManagers {
 public:
  // The completion text of a Sig-Net write made while no runtime runs.
  static constexpr const char* kSignetNoRuntimeText =
      "Sig-Net SET timed out: no runtime is running";

  explicit LazyNetworkManagers(MarlixRuntimeHost& host);

  // Attaches the remembered callbacks and listeners to a generation not attached to yet;
  // the starter calls it after every successful start.
  void reinstallCallbacks();
  // Runs after the first discovery-window callback; remembered like it.
  void setSecondDiscoveryWindowFinishedCallback(WindowFinishedCallback callback);

  TickLock lockTick() override;
  UnifiedDeviceManager& unifiedDeviceManager() override;
  tolvex::TolvexManager& tolvexManager() override;
  RdmControllerManager& rdmControllerManager() override;
  ArtNetRemoteDeviceManager& artNetRemoteDeviceManager() override;
  OVControllerRdmDeviceInfoManager& rdmDeviceInfoManager() override;
  OV::LLRP::LlrpDeviceManager& llrpDeviceManager() override;
  OV::LLRP::LlrpUnifiedDeviceBridge& llrpUnifiedDeviceBridge() override;
  void refreshTolvexDevice(const std::string& ip) override;
  ProtocolMode protocolMode(uint8_t protocol) override;
  void setProtocolMode(uint8_t protocol, ProtocolMode mode) override;
  void applySignetSettings(const SignetSettings& settings) override;
  bool sendSignetRdm(const ovcontroller::signet_support::SignetSetRequest& request,
                     SignetSetCompletion completion) override;
  void startDiscoveryWindow(int64_t durationNanos, bool promotePassive) override;
  void stopDiscoveryWindow() override;
  void setDiscoveryWindowFinishedCallback(WindowFinishedCallback callback) override;
  bool isDiscoveryWindowActive() override;
  bool isTolvexEnabled() override;
  bool isCommunicationPaused() override;
  void setTolvexEnabled(bool enabled) override;
  void clearRdmPolling() override;
  void suspendTickMonitoring() override;
  void resumeTickMonitoring() override;
  void enterRdmBurstMode() override;
  void setSensorPollingInterval(OVPollManager::SensorPollingSetting setting) override;
  void setAllowPassiveTransport(bool allow) override;
  void requestSensorRefresh(const RdmUid& uid, bool allowPassive) override;
  bool sendArtRdm(const ResolvedDevice& device, std::vector<uint8_t> frame) override;
  std::vector<OVPollManager::SensorSample> sensorHistory(const RdmUid& uid,
                                                         uint8_t sensor) override;
  void addRdmResponseListener(RdmResponseListener listener) override;
  void setBindFailureCallback(BindFailureCallback callback) override;
  void setBindRecoveredCallback(BindRecoveredCallback callback) override;
  void setPortSharedCallback(PortSharedCallback callback) override;

 private:
  // The caller holds mutex_.
  void installDiscoveryWindowFinishedCallback(INetworkManagers& managers);
  template <class Install>
  void installOnCurrent(Install&& install);

  MarlixRuntimeHost& host_;
  std::mutex mutex_;
  std::vector<RdmResponseListener> rdmListeners_;
  WindowFinishedCallback firstWindowFinished_;
  WindowFinishedCallback secondWindowFinished_;
  BindFailureCallback bindFailure_;
  BindRecoveredCallback bindRecovered_;
  PortSharedCallback portShared_;
  uint64_t attachedGeneration_ = 0;  // 0: attached to none
};
