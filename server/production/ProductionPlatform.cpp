#include "ProductionPlatform.h"

#include "AsyncTolvexHttpClient.h"
#include "EnabledControllerSupport.h"
#include "OVConcreteSystemTime.h"
#include "OVConfig.h"
#include "OVController.h"
#include "OVLogging.h"
#include "OVX86NetworkLinkManager.h"
#include "ServerSocketFactories.h"

namespace {

constexpr const char* kSource = "server/ServerBootstrap";
// Interface-aware sockets whenever a network-link manager is registered.
constexpr int32_t kSocketMode = 0;

// With the Sig-Net support: the manager role answers on the shared port-5683 socket.
std::unique_ptr<OVController> ownedController(std::unique_ptr<UdpSocketFactory> factory) {
  return std::make_unique<OVController>(std::make_unique<OVConcreteSystemTime>(),
                                        std::move(factory), kSocketMode, &makeAsyncTolvexHttpClient,
                                        &ovcontroller::signet_support::makeSignetControllerSupport);
}

}  // namespace

int32_t effectiveProtocolTickMaxDurationMs(int32_t requestedMs) {
  if (requestedMs < 1) return kProtocolTickMinMs;
  if (requestedMs > kProtocolTickMaxMs) return kProtocolTickMaxMs;
  return requestedMs;
}

std::unique_ptr<OVController> createLiveOVController() {
  return ownedController(makeLiveUdpSocketFactory());
}

std::unique_ptr<OVController> createReplayOVController(const std::string& filePath, double speed) {
  std::unique_ptr<UdpSocketFactory> factory = makeReplayUdpSocketFactory(filePath, speed);
  OVLogging::LogBuilder(kSource, "OVCommonDevice::OVCommonDevice", __LINE__)
      .withLevel(2)
      .message("OVCommonDevice initialized in PCAP replay mode with file: " + filePath);
  return ownedController(std::move(factory));
}

std::unique_ptr<OVController> createOVController(const ServerBootstrapOptions& options,
                                                 const OVConfig& config) {
  OVLogging::LogBuilder(kSource, "createOVController", __LINE__)
      .withLevel(2)
      .message("Initializing OVController");
  std::unique_ptr<OVController> controller;
  if (!options.pcapReplayPath.empty()) {
    OVLogging::LogBuilder(kSource, "createOVController", __LINE__)
        .withLevel(2)
        .metadata("file", options.pcapReplayPath)
        .metadata("speed", options.replaySpeed)
        .message("Starting in PCAP replay mode");
    controller = createReplayOVController(options.pcapReplayPath, options.replaySpeed);
  } else {
    controller = createLiveOVController();
  }
  const int32_t requested = config.getProtocolTickMaxDurationMs();
  const int32_t effective = effectiveProtocolTickMaxDurationMs(requested);
  if (effective != requested) {
    OVLogging::LogBuilder(kSource, "createOVController", __LINE__)
        .withLevel(3)
        .metadata("key", "server.protocol_tick_max_duration_ms")
        .metadata("configuredMs", requested)
        .metadata("effectiveMs", effective)
        .message("Runtime timing config clamped");
  }
  controller->setProtocolTickMaxDurationUs(uint64_t(effective) * 1000);
  return controller;
}

ServerPlatformProviders makeProductionPlatformProviders() {
  ServerPlatformProviders providers;
  providers.createNetworkLinkManager = [] { return std::make_unique<OVX86NetworkLinkManager>(); };
  providers.createController = &createOVController;
  providers.demoModeSupported = true;
  providers.runtimeStartMode = 0;
  return providers;
}
