// Our own controller side (the Art-Net controller engine and the RDM engine) against
// responder-host over a veth pair: the simulated device is one node with its port, and its
// root and two downstream RDM devices come in through its table of devices and answer their
// labels over ArtRdm with the configured texts.
//
// The controller runs on a clock the test moves at about twice real time; the waits are for
// responder-host's answers only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "ArtNetControllerManager.h"
#include "BoostUdpFactory.h"
#include "ExternalControllerTracker.h"
#include "NetworkNamespace.h"
#include "OVConfig.h"
#include "OVControllerArtNetDeviceInfoManager.h"
#include "OVSocketManager.h"
#include "ObservedUniverseRegistry.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmFrame.h"
#include "ResponderHostPeer.h"
#include "SocketLayerFakes.h"
#include "UnifiedDeviceManager.h"
#include "WaitUntil.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

const IPv4 kOurIp = IPv4::fromOctets(10, 66, 0, 2);
const IPv4 kNodeIp = IPv4::fromOctets(10, 66, 0, 1);
const IPv4 kMask = IPv4::fromOctets(255, 255, 255, 0);
const RdmUid kRoot(0x7FF0, 0x10000001);
const RdmUid kFixtureA(0x7FF0, 0x20000001);
const RdmUid kFixtureB(0x7FF0, 0x20000002);

class SharedClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{1'000'000'000};
};

TEST(ResponderControllerPeerTest, OurControllerFindsTheNodeAndItsThreeDevices) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  NetworkNamespace& node = bed.addNamespace("rsp");
  NetworkNamespace& ours = bed.addNamespace("mx");
  bed.addVethPair(node, "veth-r", ours, "veth-m");
  node.addAddress("veth-r", "10.66.0.1/24");
  ours.addAddress("veth-m", "10.66.0.2/24");

  nlohmann::json config = nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false}},
    "device": {
      "names": {"long": "Simulated rack"},
      "rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}, "device_label": "Rack root"},
      "artnet": {"ports": [{"universe": 1, "rdm_devices": [
        {"uid": {"manufacturer": 32752, "device_id": 536870913}, "device_label": "Fixture A"},
        {"uid": {"manufacturer": 32752, "device_id": 536870914}, "device_label": "Fixture B"}
      ]}]}
    }
  })");
  responder_test::ResponderHostPeer host("controller");
  host.start(node, config);

  OVConfig settings;
  SharedClock clock;
  fakes::FakeLinkManager links;
  links.addLink("veth-m", kOurIp, kMask);
  BoostUdpFactory factory;
  OVSocketManager sockets(factory, SocketBindingMode::Direct);
  ExternalControllerTracker tracker;
  ObservedUniverseRegistry observed;
  UnifiedDeviceManager unified;
  RdmDeviceInfoManager rdmTable;
  rdmTable.setUnifiedDeviceManager(&unified);
  RdmControllerManager rdm(rdmTable, clock, settings);
  ArtNetNetworkIdentity identity;
  identity.ip = kOurIp;
  identity.mask = kMask;
  identity.broadcast = IPv4::broadcastFor(kOurIp, kMask);
  OVControllerArtNetDeviceInfoManager local{ArtNetDeviceInfo(identity)};
  ArtNetControllerOptions options;
  options.config = &settings;
  options.links = &links;
  options.tracker = &tracker;
  options.observed = &observed;
  auto controller = std::make_unique<ArtNetControllerManager>(local, clock, sockets, options);
  local.setRemoteDeviceManager(&controller->nodeTable());
  local.setRdmEngine(&rdm);
  unified.addProtocolManager(&rdm);
  unified.addProtocolManager(controller.get());
  controller->setUnifiedDeviceManager(&unified);
  rdmTable.setFieldChangedCallback(
      [&](const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t size) {
        controller->handleRdmFieldResponse(uid, pid, data, size);
      });
  ours.run([&] { controller->init(); });
  ASSERT_TRUE(controller->isOpen());
  auto tickUntil = [&](const std::function<bool()>& done) {
    return mx::test::waitUntil(
        [&] {
          clock.micros += 20'000;
          controller->tick();
          return done();
        },
        std::chrono::milliseconds(15000));
  };

  auto nodeDevice = [&]() -> UnifiedDevice* {
    UnifiedDevice* device = unified.findByIp(kNodeIp);
    return device != nullptr && device->hasProtocol(UnifiedDevice::Protocol::ARTNET) ? device
                                                                                     : nullptr;
  };
  ASSERT_TRUE(tickUntil([&] { return nodeDevice() != nullptr; })) << host.output();
  UnifiedDevice* rack = nodeDevice();
  EXPECT_EQ(rack->getDisplayName(), "Simulated rack");
  bool outputOne = false;
  for (const auto& [number, port] : rack->getPorts())
    outputOne |= port.isOutput() && port.getUniverse() == 1;
  EXPECT_TRUE(outputOne);

  ASSERT_TRUE(tickUntil([&] {
    return unified.findByRdmUid(kRoot) && unified.findByRdmUid(kFixtureA) &&
           unified.findByRdmUid(kFixtureB);
  })) << host.output();
  for (const RdmUid& uid : {kFixtureA, kFixtureB}) {
    EXPECT_EQ(unified.findByRdmUid(uid)->getParent(), rack);
  }

  auto labelOf = [&](const RdmUid& uid) {
    const auto record = rdmTable.copyRemoteDevice(uid);
    return record ? record->deviceLabelText() : std::string();
  };
  for (const RdmUid& uid : {kRoot, kFixtureA, kFixtureB}) {
    std::array<uint8_t, 64> buffer{};
    const std::span<uint8_t> request =
        rdm.writeRequest(uid, buffer, rdm::GET_COMMAND, rdm::DEVICE_LABEL, {});
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(controller->scheduler().scheduleArtRdmPacket(
        kNodeIp, nullptr, ArtNetUniverseAddress(1), request.subspan(1)));
  }
  ASSERT_TRUE(tickUntil([&] {
    return labelOf(kRoot) == "Rack root" && labelOf(kFixtureA) == "Fixture A" &&
           labelOf(kFixtureB) == "Fixture B";
  })) << host.output();

  ours.run([&] { controller->setUnifiedDeviceManager(nullptr); });
  controller.reset();
  sockets.closeAll();
}

}  // namespace
