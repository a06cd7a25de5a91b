#pragma once

// Every operation of the network managers doing nothing, for fakes that stand in for the few
// their tests use. An engine accessor that a fake does not override throws: a test that
// reaches it needs a real controller.

#include <stdexcept>
#include <string>

#include "INetworkManagers.h"

namespace mx::test {

class NetworkManagersStub : public INetworkManagers {
 public:
  TickLock lockTick() override { return {}; }
  UnifiedDeviceManager& unifiedDeviceManager() override { unavailable("unifiedDeviceManager"); }
  tolvex::TolvexManager& tolvexManager() override { unavailable("tolvexManager"); }
  RdmControllerManager& rdmControllerManager() override { unavailable("rdmControllerManager"); }
  ArtNetRemoteDeviceManager& artNetRemoteDeviceManager() override {
    unavailable("artNetRemoteDeviceManager");
  }
  OVControllerRdmDeviceInfoManager& rdmDeviceInfoManager() override {
    unavailable("rdmDeviceInfoManager");
  }
  OV::LLRP::LlrpDeviceManager& llrpDeviceManager() override { unavailable("llrpDeviceManager"); }
  OV::LLRP::LlrpUnifiedDeviceBridge& llrpUnifiedDeviceBridge() override {
    unavailable("llrpUnifiedDeviceBridge");
  }
  void refreshTolvexDevice(const std::string&) override {}
  ProtocolMode protocolMode(uint8_t) override { return ProtocolMode::Active; }
  void setProtocolMode(uint8_t, ProtocolMode) override {}
  void applySignetSettings(const SignetSettings&) override {}
  bool sendSignetRdm(const ovcontroller::signet_support::SignetSetRequest&,
                     SignetSetCompletion) override {
    return false;
  }
  void startDiscoveryWindow(int64_t, bool) override {}
  void stopDiscoveryWindow() override {}
  void setDiscoveryWindowFinishedCallback(WindowFinishedCallback) override {}
  bool isDiscoveryWindowActive() override { return false; }
  bool isTolvexEnabled() override { return false; }
  bool isCommunicationPaused() override { return false; }
  void setTolvexEnabled(bool) override {}
  void clearRdmPolling() override {}
  void suspendTickMonitoring() override {}
  void resumeTickMonitoring() override {}
  void enterRdmBurstMode() override {}
  void setSensorPollingInterval(OVPollManager::SensorPollingSetting) override {}
  void setAllowPassiveTransport(bool) override {}
  void requestSensorRefresh(const RdmUid&, bool) override {}
  bool sendArtRdm(const ResolvedDevice&, std::vector<uint8_t>) override { return false; }
  std::vector<OVPollManager::SensorSample> sensorHistory(const RdmUid&, uint8_t) override {
    return {};
  }
  void addRdmResponseListener(RdmResponseListener) override {}
  void setBindFailureCallback(BindFailureCallback) override {}
  void setBindRecoveredCallback(BindRecoveredCallback) override {}
  void setPortSharedCallback(PortSharedCallback) override {}

 private:
  [[noreturn]] static void unavailable(const char* slot) {
    throw std::logic_error(std::string("network managers stub has no ") + slot);
  }
};

}  // namespace mx::test
