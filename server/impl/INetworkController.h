#pragma once

// The server layer's handle on the device view: the rows, the server status word, the network
// refresh and rediscovery. Implementations serialise the view operations on one lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostNetworkInterface.h"
#include "IDeviceRegistry.h"
#include "RdmDeviceChain.h"
#include "UIDevice.h"

class IDeviceActivityLogger;

// Values of the status word; the API shows them as IDLE, STARTING, RESETTING and RUNNING.
enum ServerStatusValue : int32_t {
  kServerIdle = 0,
  kServerStarting = 1,
  kServerResetting = 2,
  kServerRunning = 3,
};

class INetworkController {
 public:
  virtual ~INetworkController() = default;
  virtual int32_t state() = 0;
  // Copies of the present rows.
  virtual std::vector<UIDevice> devices() = 0;
  // Copies of the remembered rows that are absent.
  virtual std::vector<UIDevice> snapshot() = 0;
  virtual std::shared_ptr<UIDevice> device(const std::string& id) = 0;
  // The present row a stable key maps to, the key compared without letter case.
  virtual std::shared_ptr<UIDevice> deviceByAlternateId(const std::string& key) = 0;
  virtual void removeDevice(const std::string& id) = 0;
  virtual void setConnectionStatus(const std::string& id, DisconnectMode mode) = 0;
  virtual std::vector<org::openapitools::server::model::HostNetworkInterface>
  discoverNetworkInterfaces() = 0;
  virtual void refreshNetwork() = 0;
  virtual void reorderDevices(
      const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
      const std::string& requestId) = 0;
  virtual void rediscoverNetwork() = 0;
  virtual IDeviceActivityLogger& activityLogger() = 0;
};
