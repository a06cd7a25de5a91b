#pragma once

// The network managers over a real controller: almost every operation forwards to one
// controller operation or member. Done here are the Art-RDM send with its LLRP fallback, the
// RDM answer listeners and the socket manager's callbacks. The controller outlives it.

#include "INetworkManagers.h"

class OVController;

class OvNetworkManagers : public INetworkManagers {
 public:
  explicit OvNetworkManagers(OVController& controller) : controller_(controller) {}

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
  bool sendOverArtRdm(const RdmUid& uid, std::span<const uint8_t> message);
  bool sendOverLlrp(const ResolvedDevice& device, std::span<const uint8_t> message);

  OVController& controller_;
};
