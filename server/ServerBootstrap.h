#pragma once

// The life of one server process, shared by both programs: it keeps the start-up records
// for the whole process.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "ServerBootstrapOptions.h"

class DmxUniverseMonitor;
struct DemoLifecycleOptions;
class IDeviceController;
class IDeviceUpdateEventPublisher;
class INotificationPublisher;
class OVNetworkLinkPersistenceInterface;
class SignetSettingsUpdater;
namespace mx::ws {
class IWsBroadcaster;
class IWsSubscriptionStore;
}  // namespace mx::ws
namespace mx::runtime {
struct RuntimePipeline;
}
namespace mx::http {
class HttpServer;
}
namespace mx::core {
class DeviceApiOV;
class NetworkApiOV;
class TolvexUploadApi;
}  // namespace mx::core
namespace mx::api {
class ServerApiOV;
}

// The pieces of the front end that `run` plugs in when they are given; each may be empty.
struct ServerBootstrapExtensions {
  using Subscriptions = std::shared_ptr<mx::ws::IWsSubscriptionStore>;
  using Broadcaster = std::shared_ptr<mx::ws::IWsBroadcaster>;

  using MakeNotificationPublisher =
      std::function<std::shared_ptr<INotificationPublisher>(Subscriptions, Broadcaster)>;
  using MakeUpdatePublisher =
      std::function<std::shared_ptr<IDeviceUpdateEventPublisher>(Subscriptions, Broadcaster)>;

  // "notifications/live" over the HTTP server's WebSocket side, in place of the server's own
  // (none: the production publisher over the same store and broadcaster).
  MakeNotificationPublisher makeNotificationPublisher;
  // The property-update event publisher of each runtime generation (none: the production one).
  MakeUpdatePublisher makeDeviceUpdatePublisher;
  // The WebSocket adapters of the three cores, attached before the server listens.
  std::function<void(mx::http::HttpServer&, mx::core::DeviceApiOV&, mx::core::NetworkApiOV&,
                     mx::api::ServerApiOV&)>
      attachWebSocketAdapters;
  // Each generation's DMX monitor, for the network WebSocket adapter.
  std::function<void(DmxUniverseMonitor&)> onMonitorCreated;
  // The device image uploads; none: the device core takes them.
  std::function<std::shared_ptr<mx::core::TolvexUploadApi>(mx::core::DeviceApiOV&)> tolvexUploads;
  // The device controller of each generation; none: the production DeviceController.
  std::function<std::shared_ptr<IDeviceController>(const mx::runtime::RuntimePipeline&)>
      makeDeviceController;
  // Changes the demo lifecycle's options before the service is built (a test's child program
  // and port).
  std::function<void(DemoLifecycleOptions&)> adjustDemoOptions;
};

class ServerBootstrap {
 public:
  // Takes both records over; throws std::invalid_argument when a required factory is
  // missing (the link manager's first). Listen port 0 becomes kDefaultListenPort.
  ServerBootstrap(OVConfig& config, ServerBootstrapOptions options,
                  ServerPlatformProviders providers);

  const OVConfig& config() const { return config_; }
  const ServerBootstrapOptions& options() const { return options_; }
  const ServerPlatformProviders& providers() const { return providers_; }
  const ServerBootstrapExtensions& extensions() const { return extensions_; }

  void setExtensions(ServerBootstrapExtensions extensions) { extensions_ = std::move(extensions); }

  // The whole life of the server process: builds everything in order, serves until a
  // shut-down signal quits the HTTP loop, then stops and releases it all. Returns 1 when the
  // writable folders cannot be prepared and 0 after a normal shut-down; any other start-up
  // failure is thrown, after what was built has been stopped and released.
  int32_t run();

  // The start-up settings step of every runtime start, before the controller exists: loads
  // the server settings object, promotes the pending disabled interface names and hands the
  // disabled ones to `links`, then advances the Sig-Net manager session and moves its secrets
  // into the credential store, all under the Sig-Net update lock of `signet`. Returns the
  // settings the runtime runs on: the stored object (Sig-Net turned passive or disabled in
  // this copy only when its secrets or session could not be kept), or an empty object when
  // none could be loaded.
  static nlohmann::json applyStartupSettings(SignetSettingsUpdater& signet,
                                             OVNetworkLinkPersistenceInterface& links);

 private:
  OVConfig& config_;
  ServerBootstrapOptions options_;
  ServerPlatformProviders providers_;
  ServerBootstrapExtensions extensions_;
};
