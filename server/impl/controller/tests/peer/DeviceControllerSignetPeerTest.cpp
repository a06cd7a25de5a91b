// The device controller with the core's Sig-Net support against our node service with one
// node in the second namespace: `setDeviceName` is a confirmed SET of the node label, closed
// as succeeded in commands.log, and the node's next answer carries the new label.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "BoostUdpSocket.h"
#include "DeviceControllerRig.h"
#include "Dispatcher.h"
#include "EnabledControllerSupport.h"
#include "KeyDerivation.h"
#include "ManagerServiceTestSupport.h"
#include "NodeService.h"
#include "SignetDeviceInfo.h"
#include "SignetSettings.h"
#include "UnifiedDevice.h"

namespace {

using namespace std::chrono_literals;
using mx::test::AuditLine;
using mx::test::DeviceControllerRig;

constexpr uint8_t kKeySeed = 0x51;
const signet::Tuid kNodeTuid = {0x53, 0x49, 0x47, 0x00, 0x00, 0xD4};

// One node of our node service on the Sig-Net port of the peer namespace, ticked every 10 ms.
class SignetTestNode {
 public:
  SignetTestNode(mx::test::NetworkNamespace& ns, IPv4 address) : ns_(ns) {
    ns_.run([&] {
      socket_ = std::make_unique<BoostUdpSocket>();
      socket_->open(signet::kSignetPort);
    });
    dispatcher_ = std::make_unique<signet::Dispatcher>(*socket_);
    service_ = std::make_unique<signet::NodeService>(*socket_, *dispatcher_);
    signet::NodeConfig config;
    config.tuid = kNodeTuid;
    config.manufacturerCode = 0x7FF0;
    config.productVariantId = 1;
    config.scope = "local";
    signet::NodeRootData root;
    root.roles = 0x04;
    root.deviceLabel = "Truss D";
    root.modelDescription = "Truss node";
    root.softwareVersion = {1, "1.0"};
    root.network.present = true;
    root.network.ipv4Address = address.value();
    root.network.ipv4Netmask = 0xFFFFFF00;
    signet::NodeEndpointData endpoint;
    endpoint.endpoint = 1;
    endpoint.label = "Out D";
    endpoint.universe = 4;
    auto node = std::make_unique<signet::NodeReceiver>(config, root, endpoint);
    node->hooks().configuration = [](const signet::NodeConfig&, const signet::NodeRootData&,
                                     const signet::NodeEndpointData&) { return true; };
    service_->addNode(
        std::move(node),
        *signet::deriveNodeKeys(signet::SecretKey(signet::test::testKey(kKeySeed)), kNodeTuid));
    service_->start();
    ticking_ = std::thread([this] {
      while (!stop_.load()) {
        service_->tick();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~SignetTestNode() {
    stop_.store(true);
    ticking_.join();
    service_.reset();
    dispatcher_.reset();
    ns_.run([this] { socket_.reset(); });
  }

 private:
  mx::test::NetworkNamespace& ns_;
  std::unique_ptr<BoostUdpSocket> socket_;
  std::unique_ptr<signet::Dispatcher> dispatcher_;
  std::unique_ptr<signet::NodeService> service_;
  std::atomic<bool> stop_{false};
  std::thread ticking_;
};

TEST(DeviceControllerSignetPeerTest, DeviceNameIsAConfirmedNodeLabelSet) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  DeviceControllerRig rig("ds", 84);
  const IPv4 nodeIp = IPv4::fromOctets(10, 72, 84, 2);
  rig.ours().ip({"route", "add", "224.0.0.0/4", "dev", rig.ourLink()});
  rig.peer().ip({"route", "add", "224.0.0.0/4", "dev", rig.peerLink()});
  SignetTestNode node(rig.peer(), nodeIp);
  rig.start(
      [](OVControllerPlatform& platform) {
        platform.signetSupport = [] {
          return ovcontroller::signet_support::makeSignetControllerSupport();
        };
      },
      [](OVController& made) {
        SignetSettings settings;
        settings.managerTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x44};
        settings.managerSessionId = 1;
        settings.manufacturerCode = 0x7FF0;
        settings.scope = "local";
        settings.keySets.push_back(signet::test::derivedKeySet(kKeySeed, "studio"));
        made.signetSupport()->applySettings(settings);
      });

  // The node's label as our device table holds it; empty until the node is known.
  auto label = [&](const std::string& id) {
    TickLock lock = rig.managers->lockTick();
    UnifiedDevice* device =
        rig.managers->unifiedDeviceManager().findByUuid(*StringFunctions::parseUuid(id));
    if (device == nullptr) return std::string();
    const auto* record = dynamic_cast<const signet::DeviceInfo*>(
        device->getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
    return record != nullptr ? record->node.deviceLabel : std::string();
  };
  const std::optional<std::string> id = rig.waitForDevice(
      [](UnifiedDevice& d) {
        const auto* record = dynamic_cast<const signet::DeviceInfo*>(
            d.getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
        return record != nullptr && record->node.tuid == kNodeTuid &&
               std::find(record->node.supportedTids.begin(), record->node.supportedTids.end(),
                         0x0605) != record->node.supportedTids.end();
      },
      20s);
  ASSERT_TRUE(id) << "the node was not discovered with its supported TLVs";
  EXPECT_EQ(label(*id), "Truss D");

  const ResolvedDevice device = rig.device->resolveDevice(*id);
  const CommandResult result =
      rig.device->setDeviceName(device, "Truss renamed", std::string("peer-signet-name"));
  ASSERT_EQ(commandResultText(result), "peer-signet-name");
  const std::optional<AuditLine> line = rig.waitForRequest("peer-signet-name", 20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->result, "succeeded") << line->errorMessage;
  EXPECT_EQ(line->property, "rdmDeviceLabel");
  EXPECT_TRUE(mx::test::waitUntil([&] { return label(*id) == "Truss renamed"; }, 10s))
      << label(*id);
}

}  // namespace
