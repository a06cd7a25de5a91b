#pragma once

// The device factory: extraction reads one unified device, under the tick lock and the Tolvex
// manager's lock, into an ExtractedDevice of plain copies; application writes that record into
// the device's row after those locks are released. Only application reaches the MAC resolver,
// the link manager and the sensor history recorder, so nothing under the tick lock waits on
// the store or on a lock of the server layer. The factory also makes the controller's own row
// and the rows of devices seen for the first time. It holds no state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ExtractedDevice.h"
#include "Port.h"
#include "UIDevice.h"
#include "UnifiedDevice.h"

class MacAddressResolver;
class OVNetworkLinkManagerInterface;

namespace signet {
struct DeviceInfo;
}

namespace UIDeviceFactory {

// The process-wide collaborators, or the ones a test gives.
struct Services {
  // Null: the process-wide resolver.
  MacAddressResolver* macResolver = nullptr;
  // Empty: the process-wide link manager (which may itself be absent); a null value stands for
  // "no link manager".
  std::optional<OVNetworkLinkManagerInterface*> linkManager;
  // Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;

  std::chrono::system_clock::time_point now() const;
  MacAddressResolver& resolver() const;
  OVNetworkLinkManagerInterface* links() const;
};

// One unified device's values for one refresh; reads the device and its records only.
ExtractedDevice createFromUnifiedDevice(const UnifiedDevice& device, const Services& services = {});
// One row per protocol text, ordered by that text; the latest record of a protocol wins, the
// first in map order on a tie.
std::vector<ProtocolStatusEntry> buildProtocolStatuses(const UnifiedDevice& device,
                                                       const Services& services = {});
// The Sig-Net trust state, key set and scope of the device's Sig-Net record, when it has one.
void addSignetStatusDetails(const UnifiedDevice& device, ProtocolStatusEntry& entry);
std::string signetDeviceStatusName(const signet::DeviceInfo& info);
// The ports of the unified device in ascending port number.
std::vector<org::openapitools::server::model::Port> buildPortList(const UnifiedDevice& device);

// The controller's own row, with its fixed values.
std::shared_ptr<UIDevice> createControllerDevice(const std::string& id);
// A new row with the new-row defaults, then `extracted` applied.
std::shared_ptr<UIDevice> createUIDevice(const std::string& id, const ExtractedDevice& extracted,
                                         const Services& services = {});
// Writes the record into the row. A field that no protocol reports keeps its value.
void updateUIDevice(const std::shared_ptr<UIDevice>& device, const ExtractedDevice& extracted,
                    const Services& services = {});

}  // namespace UIDeviceFactory
