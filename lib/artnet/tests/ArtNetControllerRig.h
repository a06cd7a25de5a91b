#pragma once

// The controller's Art-Net engine wired as the controller core wires it, over fakes: a clock
// the test moves, a link manager with links the test enables, a socket factory that records
// what is sent, a configuration read from a file, the unified device model and the RDM engine
// registered with it.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ArtNetControllerManager.h"
#include "ArtNetTestPackets.h"
#include "ExternalControllerTracker.h"
#include "OVConfig.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "RdmControllerManager.h"
#include "SocketLayerFakes.h"
#include "UnifiedDeviceManager.h"

namespace artnet_test {

// A configuration read from a file, as the program reads it.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& json) {
    static std::atomic<int> counter{0};
    const auto path =
        std::filesystem::temp_directory_path() / ("mx-artnet-config-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(counter++) + ".json");
    std::ofstream(path) << json;
    std::ostringstream out;
    loaded_ = config.loadFromFile(path.string(), out);
    std::filesystem::remove(path);
  }
  bool loaded() const { return loaded_; }

  OVConfig config;

 private:
  bool loaded_ = false;
};

// A link manager whose links are enabled until the test disables them.
class ControlledLinks : public fakes::FakeLinkManager {
 public:
  bool isLinkEnabled(const OVNetworkLinkInterface* link) override {
    std::lock_guard lock(mutex);
    return std::find(enabled.begin(), enabled.end(), link) != enabled.end();
  }
};

inline const IPv4 kControllerIp = IPv4::fromOctets(10, 0, 0, 1);
inline const IPv4 kMask24 = IPv4::fromOctets(255, 255, 255, 0);

struct ControllerRig {
  explicit ControllerRig(const std::string& configJson = "{}") : configFile(configJson) {
    link = &links.addLink("eth0", kControllerIp, kMask24);
    ArtNetNetworkIdentity identity;
    identity.ip = kControllerIp;
    identity.mask = kMask24;
    identity.broadcast = IPv4::broadcastFor(kControllerIp, kMask24);
    local = std::make_unique<OVControllerArtNetDeviceInfoManager>(ArtNetDeviceInfo(identity));
    rdmTable.setUnifiedDeviceManager(&unified);
  }
  ~ControllerRig() {
    if (controller) controller->setUnifiedDeviceManager(nullptr);
  }

  // Builds the engine and wires it; `open` also takes the socket, `withRdm` registers the
  // RDM engine with the unified model.
  void start(bool open = true, bool withRdm = true) {
    ArtNetControllerOptions options;
    options.config = &configFile.config;
    options.links = &links;
    options.tracker = &tracker;
    options.observed = &observed;
    controller = std::make_unique<ArtNetControllerManager>(*local, clock, sockets, options);
    local->setRemoteDeviceManager(&controller->nodeTable());
    if (withRdm) unified.addProtocolManager(&rdm);
    unified.addProtocolManager(controller.get());
    controller->setUnifiedDeviceManager(&unified);
    if (open) controller->init();
  }

  // A datagram from `source`, arriving on the controller's link.
  void receive(IPv4 source, const std::vector<uint8_t>& bytes) {
    ConnectionInfo connection;
    connection.sourceIp = source;
    connection.sourcePort = artnet::ARTNET_PORT;
    connection.localIp = kControllerIp;
    connection.localPort = artnet::ARTNET_PORT;
    connection.link = link;
    controller->handleDatagram(connection, bytes);
  }
  void receive(IPv4 source, const ArtPollReplyMembers& reply) {
    receive(source, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
  }

  // The engine's socket: the factory's last socket, or null.
  fakes::FakeUdpSocket* socket() const {
    return factory.created.empty() || factory.wasDestroyed(factory.created.back())
               ? nullptr
               : factory.created.back();
  }

  ConfigFile configFile;
  ManualClock clock;
  ControlledLinks links;
  OVX86NetworkLink* link = nullptr;
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed;
  UnifiedDeviceManager unified;
  RdmDeviceInfoManager rdmTable;
  RdmControllerManager rdm{rdmTable, clock, configFile.config};
  std::unique_ptr<OVControllerArtNetDeviceInfoManager> local;
  std::unique_ptr<ArtNetControllerManager> controller;
};

}  // namespace artnet_test
