#pragma once

// Turns a row's raw ports (several protocols can describe the same physical port) into one
// port per physical port index, with a reconciled name, protocol, universe and the first
// device of the RDM chain behind it. Holds no state: every refresh recomputes every list.
// updateControllerPorts takes the tick lock for a moment to read the Art-Net records, so its
// caller must not hold it.

#include <cstdint>
#include <string>
#include <vector>

#include "IDevicePortResolver.h"
#include "IDeviceRegistry.h"
#include "INetworkManagers.h"
#include "IRdmChainResolver.h"
#include "LogRateLimiter.h"
#include "UIDevice.h"

class DevicePortResolver : public IDevicePortResolver {
 public:
  using Port = UIDevice::Port;

  DevicePortResolver(INetworkManagers& networkManagers, IDeviceRegistry& registry,
                     IRdmChainResolver& chainResolver);

  void updateControllerPorts(std::shared_ptr<UIDevice> controllerRow) override;
  void updateDevicesPorts() override;

 private:
  // What the resolver needs of one device of the IPv4 index, copied under the locks.
  struct IndexedDevice {
    std::string id;
    bool artNetController = false;
  };

  std::vector<IndexedDevice> indexedDevices(bool withArtNetStyle);
  void updateSingleDevicePorts(const std::string& id);
  std::vector<Port> buildDevicePorts(const std::string& id, const UIDevice& record,
                                     const std::vector<Port>& rawPorts);
  Port buildPort(const std::string& id, const UIDevice& record, int32_t rawIndex,
                 const std::vector<const Port*>& group, int32_t position, int32_t total);
  std::string reconcilePortName(const std::string& id, int32_t rawIndex,
                                const std::vector<const Port*>& group);

  INetworkManagers& networkManagers_;
  IDeviceRegistry& registry_;
  IRdmChainResolver& chainResolver_;
  // Port changes of rows on one datagram's word: forged sources make them by the hundred.
  LogRateLimiter unconfirmedPorts_{LogRateLimiter::kDefaultIntervalNanos, 20};
};
