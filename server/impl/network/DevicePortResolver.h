#pragma once

// Computes the user-facing ports of the rows from the raw ports the protocols reported: one
// port per raw port index, numbered from 0, with a reconciled name, a protocol, a universe
// and the first device of the RDM chain behind it; and one controller port per device the
// controller reaches by IP. Runs inside the view refresh, under the network operation lock.

#include <memory>
#include <string>
#include <vector>

#include "IDevicePortResolver.h"
#include "IDeviceRegistry.h"
#include "INetworkManagers.h"
#include "IRdmChainResolver.h"

class DevicePortResolver : public IDevicePortResolver {
 public:
  using Port = org::openapitools::server::model::Port;

  DevicePortResolver(INetworkManagers& networkManagers, IDeviceRegistry& registry,
                     IRdmChainResolver& chainResolver);

  void updateControllerPorts(std::shared_ptr<UIDevice> controllerRow) override;
  void updateDevicesPorts() override;

  std::vector<Port> buildDevicePorts(const std::string& deviceId, const UIDevice& record,
                                     const std::vector<Port>& rawPorts);
  std::string reconcilePortName(const std::string& deviceId, int32_t rawIndex,
                                const std::vector<Port>& group);

 private:
  // The UUID texts of the devices indexed by IPv4, in ascending address order, and whether
  // each is an Art-Net controller; read under the tick lock and the manager's mutex.
  struct IndexedDevice {
    std::string id;
    bool artNetController = false;
  };
  std::vector<IndexedDevice> indexedDevices();
  void updateSingleDevicePorts(const std::string& deviceId);
  Port buildPort(const std::string& deviceId, const UIDevice& record, int32_t rawIndex,
                 const std::vector<Port>& group, int32_t position, int32_t total);

  INetworkManagers& networkManagers_;
  IDeviceRegistry& registry_;
  IRdmChainResolver& chainResolver_;
};
