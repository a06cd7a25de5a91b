#pragma once

// Both sides of the Sig-Net peer tests in network namespaces: our protocol manager on a real
// port-5683 socket, ticked in a thread of its own, and our node service with one node.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpSocket.h"
#include "Dispatcher.h"
#include "IntakeLock.h"
#include "ManagerServiceTestSupport.h"
#include "NetworkNamespace.h"
#include "NodeService.h"
#include "OVSocketManager.h"
#include "ProtocolManager.h"
#include "SignetDeviceInfo.h"
#include "UnifiedDeviceManager.h"

namespace signet::test {

struct RealClock : OVSystemTimeInterface {
  int64_t nowMicros() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// One protocol manager on a socket opened inside `ns`, ticked every 20 ms.
class ManagerSide {
 public:
  ManagerSide(mx::test::NetworkNamespace& ns, const Tuid& tuid, std::vector<std::string> scopes,
              std::vector<KeySet> keySets, bool snoop)
      : ns_(ns) {
    ns_.run([&] {
      socket_ = std::make_unique<BoostUdpSocket>();
      socket_->open(kSignetPort);
    });
    dispatcher_ = std::make_shared<Dispatcher>(*socket_);
    ManagerServiceOptions options;
    options.snoopPolls = snoop;
    manager_ = std::make_unique<ProtocolManager>(clock_, sockets_, dispatcher_, options);
    manager_->setUnifiedDeviceManager(&graph_);
    ManagerConfig config;
    config.tuid = tuid;
    config.roleCode = 12;
    config.deviceLabel = "Marlix";
    config.modelDescription = "Marlix";
    manager_->setConfiguration(config);
    manager_->setScopes(scopes);
    manager_->setKeySets(std::move(keySets));
    ticking_ = std::thread([this] {
      while (!stop_.load()) {
        manager_->tick();
        manager_->removeTimeoutedDevices(clock_.nowMicros());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~ManagerSide() {
    stop_.store(true);
    ticking_.join();
    manager_.reset();
    dispatcher_.reset();
    ns_.run([this] { socket_.reset(); });
  }

  // Runs `f` with the intake lock held, as the receive path and the tick hold it.
  template <class F>
  auto locked(F f) {
    std::lock_guard<IntakeLock> hold(*manager_->intakeLock());
    return f(*manager_, graph_);
  }

  struct NodeView {
    bool present = false;
    Uuid uuid{};
    NodeState state = NodeState::None;
    int64_t lastSeen = 0;
    std::string label;
    std::string model;
    uint32_t ip = 0;
    std::string portName;
    uint16_t universe = 0;
  };
  NodeView node(const Tuid& tuid, uint16_t endpoint) {
    return locked([&](ProtocolManager& manager, UnifiedDeviceManager& graph) {
      NodeView view;
      const std::optional<Uuid> uuid = manager.bridge().nodeUuid(tuid);
      if (!uuid) return view;
      UnifiedDevice* device = graph.findByUuid(*uuid);
      if (!device) return view;
      const auto* info =
          dynamic_cast<const DeviceInfo*>(device->getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
      if (!info) return view;
      view.present = true;
      view.uuid = *uuid;
      view.state = info->node.state;
      view.lastSeen = info->node.lastSeen;
      view.label = info->node.deviceLabel;
      view.model = info->node.modelDescription;
      view.ip = device->getId().getIp().value();
      if (const UnifiedDevice::PortInformation* port = device->getPort(endpoint)) {
        view.portName = port->getName();
        view.universe = port->getUniverse();
      }
      return view;
    });
  }
  // Submits a write; `done` runs once with its outcome (on the manager's thread).
  bool submitSet(const Tuid& tuid, uint16_t endpoint, std::vector<OVSignetSetTlv> tlvs,
                 std::function<void(bool, const std::string&)> done) {
    return locked([&](ProtocolManager& manager, UnifiedDeviceManager&) {
      return manager.submitSet(tuid, endpoint, std::move(tlvs), 0, std::move(done));
    });
  }
  // The senders the intake keeps a record of with `status`.
  size_t observedWith(ObservedDeviceStatus status) {
    return locked([&](ProtocolManager& manager, UnifiedDeviceManager&) {
      size_t count = 0;
      if (manager.service())
        for (const ObservedDevice& device : manager.service()->intake().observedDevices())
          count += device.status == status;
      return count;
    });
  }
  PollState pollState() {
    return locked([](ProtocolManager& manager, UnifiedDeviceManager&) {
      return manager.service() ? manager.service()->pollState() : PollState::NoSnooping;
    });
  }
  int64_t now() const { return clock_.nowMicros(); }

 private:
  mx::test::NetworkNamespace& ns_;
  RealClock clock_;
  std::unique_ptr<BoostUdpSocket> socket_;
  std::shared_ptr<Dispatcher> dispatcher_;
  fakes::FakeUdpSocketFactory factory_;
  OVSocketManager sockets_{factory_, SocketBindingMode::Direct};
  UnifiedDeviceManager graph_;
  std::unique_ptr<ProtocolManager> manager_;
  std::atomic<bool> stop_{false};
  std::thread ticking_;
};

// Our node service with one node, in its own namespace.
struct NodeSetup {
  Tuid tuid;
  uint8_t seed;
  std::string scope;
  std::string label;
  uint16_t endpoint;
  std::string endpointLabel;
  uint16_t universe;
};

class NodeSide {
 public:
  // A node that starts again comes with a new session id, as its replay protection asks.
  NodeSide(mx::test::NetworkNamespace& ns, const NodeSetup& setup, uint32_t session = 1) : ns_(ns) {
    ns_.run([&] {
      socket_ = std::make_unique<BoostUdpSocket>();
      socket_->open(kSignetPort);
    });
    dispatcher_ = std::make_unique<Dispatcher>(*socket_);
    service_ = std::make_unique<NodeService>(*socket_, *dispatcher_);
    service_->addNode(makeNode(setup, session),
                      *deriveNodeKeys(SecretKey(testKey(setup.seed)), setup.tuid));
    service_->start();
    ticking_ = std::thread([this] {
      while (!stop_.load()) {
        service_->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Goes silent: no lost notice.
  ~NodeSide() {
    stop_.store(true);
    ticking_.join();
    service_.reset();
    dispatcher_.reset();
    ns_.run([this] { socket_.reset(); });
  }

 private:
  static std::unique_ptr<NodeReceiver> makeNode(const NodeSetup& setup, uint32_t session) {
    NodeConfig config;
    config.tuid = setup.tuid;
    config.manufacturerCode = 0x7FF0;
    config.productVariantId = 1;
    config.scope = setup.scope;
    config.sessionId = session;
    NodeRootData root;
    root.roles = 0x04;
    root.deviceLabel = setup.label;
    root.modelDescription = "Rack " + setup.label;
    root.softwareVersion = {3, "3.0"};
    NodeEndpointData data;
    data.endpoint = setup.endpoint;
    data.label = setup.endpointLabel;
    data.universe = setup.universe;
    data.capabilities = 0x0F;
    data.direction = 0x05;
    data.rdmQueue = {4, 2};
    auto node = std::make_unique<NodeReceiver>(config, root, data);
    node->hooks().tableProvider = [](uint16_t, bool) {
      return std::vector<RdmUidBytes>{{0x7F, 0xF0, 0, 0, 0, 1}};
    };
    return node;
  }

  mx::test::NetworkNamespace& ns_;
  std::unique_ptr<BoostUdpSocket> socket_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<NodeService> service_;
  std::atomic<bool> stop_{false};
  std::thread ticking_;
};

}  // namespace signet::test
