#pragma once

// The network controller as the API layer holds it for the whole process: every call goes to
// the current runtime generation's controller. While none runs, each operation throws
// MarlixRuntimeUnavailableError or answers its fixed default.

#include "INetworkController.h"

class MarlixRuntimeHost;

class LazyNetworkController : public INetworkController {
 public:
  explicit LazyNetworkController(MarlixRuntimeHost& host);

  // Without a runtime: 1 while the host is starting one, else 0.
  int32_t state() override;
  std::vector<UIDevice> devices() override;
  std::vector<UIDevice> snapshot() override;
  std::shared_ptr<UIDevice> device(const std::string& id) override;
  std::shared_ptr<UIDevice> deviceByAlternateId(const std::string& key) override;
  void removeDevice(const std::string& id) override;
  void setConnectionStatus(const std::string& id, DisconnectMode mode) override;
  std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces()
      override;
  // Does nothing without a runtime.
  void refreshNetwork() override;
  void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                      const std::string& requestId) override;
  void rediscoverNetwork() override;
  // The running generation's logger (valid while it runs); throws without a runtime, since a
  // reference cannot say "none".
  IDeviceActivityLogger& activityLogger() override;

 private:
  MarlixRuntimeHost& host_;
};
