#pragma once

// Builds one runtime generation: the link manager and controller from the platform, the
// network managers and controller over them, the command pipeline, the device controller,
// the DMX monitor and the tick thread, wired to the API layer and the WebSocket front end.
// Every failure is thrown; a half-built generation is cleaned up as it is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "RdmUid.h"
#include "ServerBootstrapOptions.h"
#include "ServerStartupSteps.h"

struct MarlixRuntimeServices;
class CommandCoordinator;
class DeviceProfileRegistry;
class DmxUniverseMonitor;
class IDeviceController;
class IDeviceUpdateEventPublisher;
class INetworkLiveProvider;
class INetworkManagers;
class IPortConflictRegistry;
class IProtocolErrorRegistry;
class IUniverseHistoryRepository;
class ArtNetCommandRunner;
class RdmCommandRunner;
class TolvexCommandRunner;
class PropertyUpdateTracker;
namespace mx::signet_credentials {
class ISignetCredentialStore;
}
namespace mx::ws {
class IWsBroadcaster;
class IWsSubscriptionStore;
}  // namespace mx::ws

namespace mx::runtime {

// What the device controller of a generation is made from.
struct RuntimePipeline {
  std::shared_ptr<INetworkManagers> networkManagers;
  std::shared_ptr<NetworkController> networkController;
  std::shared_ptr<DeviceProfileRegistry> profiles;
  std::shared_ptr<CommandCoordinator> coordinator;
  std::shared_ptr<PropertyUpdateTracker> tracker;  // request tracker and command observer
  std::shared_ptr<ArtNetCommandRunner> artNetRunner;
  std::shared_ptr<RdmCommandRunner> rdmRunner;
  std::shared_ptr<TolvexCommandRunner> tolvexRunner;
  int64_t quietUpdateSessionLimitNanos = 480'000'000'000;
};

// Everything the factory is given; all of it outlives every generation.
struct RuntimeFactoryInputs {
  const ServerPlatformProviders* providers = nullptr;
  const ServerBootstrapOptions* options = nullptr;
  const OVConfig* config = nullptr;
  // The start-up settings step; returns the server settings object of this start.
  std::function<nlohmann::json(OVX86NetworkLinkManager&)> applyStartupSettings;
  std::string installId;
  mx::signet_credentials::ISignetCredentialStore* credentials = nullptr;
  IUniverseHistoryRepository* universeHistory = nullptr;  // none: no DMX history
  INetworkLiveProvider* liveProvider = nullptr;           // the network API
  // The network API's registry setter.
  std::function<void(std::shared_ptr<IProtocolErrorRegistry>,
                     std::shared_ptr<IPortConflictRegistry>)>
      setRegistries;
  // The stand-by device controller the tick thread ticks (the device API's).
  std::shared_ptr<IDeviceController> standByDeviceController;
  std::shared_ptr<ws::IWsSubscriptionStore> subscriptions;
  std::shared_ptr<ws::IWsBroadcaster> broadcaster;
  // Runs a closure on the HTTP event loop (at once when called there).
  std::function<void(std::function<void()>)> post;
  RunAfter runAfter;
  std::function<std::shared_ptr<IDeviceController>(const RuntimePipeline&)> makeDeviceController;
  // Optional: the property-update event publisher of each generation.
  std::function<std::shared_ptr<IDeviceUpdateEventPublisher>()> makeDeviceUpdatePublisher;
  // Optional: hands the generation's monitor to the front end.
  std::function<void(DmxUniverseMonitor&)> onMonitorCreated;
  // Optional: the universes of the open Rig, which the monitor watches for their history.
  std::function<std::vector<int>()> openRigUniverses;
};

// The controller's own RDM UID: manufacturer 0x7FF7, device the CRC-32 of the install id
// (1 when that is 0).
RdmUid localRdmUid(const std::string& installId);

// Sensor polling from server.sensorPolling: a member of the wrong JSON type is read as its
// default, with one warning naming it.
struct SensorPollingChoice {
  bool present = false;                     // the object exists
  std::optional<uint64_t> intervalSeconds;  // set only for mode "interval" with 10/60/900/1800
  bool allowPassiveTransport = false;
};
SensorPollingChoice readSensorPolling(const nlohmann::json& settings);

std::shared_ptr<MarlixRuntimeServices> createRuntimeServices(const RuntimeFactoryInputs& inputs);

}  // namespace mx::runtime
