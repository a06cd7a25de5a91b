#include <gtest/gtest.h>

#include "LlrpManager.h"
#include "LlrpTestSupport.h"
#include "LlrpUnifiedDeviceBridge.h"
#include "OVSocketManager.h"
#include "RdmControllerManager.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "SocketLayerFakes.h"
#include "UnifiedDeviceManager.h"

// The controller's LLRP engine wired as the controller wires it, and a simulated device that
// builds its own target: its own table with its identity, its own RDM engine, a two-entry
// dispatcher and its own scheduler bound to its link. Datagrams are carried between the two
// fake sockets by the test.

namespace {

using namespace OV::LLRP;
using namespace rdm;

constexpr AcnCid kWiringControllerCid = {0x7A, 0x70, 0xC0, 0xDE, 0x12, 0x34, 0x45, 0x67,
                                         0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const IPv4 kWiringMask = IPv4::fromOctets(255, 255, 255, 0);
const IPv4 kDeviceIp = IPv4::fromOctets(10, 0, 0, 50);

struct SimulatedDevice {
  explicit SimulatedDevice(OVSystemTimeInterface& clock, OVConfig& config,
                           OVNetworkLinkInterface& link)
      : rdm(devices, clock, config) {
    devices.setLocalUid(uid);
    devices.withLock([&] {
      const std::string label = "Sim spot";
      std::copy(label.begin(), label.end(), devices.getLocalDevice()->deviceLabel.begin());
    });
    LlrpLocalDeviceInfo identity;
    identity.uid = uid;
    identity.cid = llrp_test::kTargetCid;
    identity.ipv4 = kDeviceIp;
    table.setLocalDevice(identity);
    commands.setRdmControllerManager(&rdm);
    socket.open(LLRP_PORT);
    scheduler.setSocket(&socket);
    scheduler.setBoundLink(&link);
  }
  void receive(const std::vector<uint8_t>& bytes, IPv4 from) {
    dispatcher.handleBuffer(bytes.data(), uint16_t(bytes.size()), llrp_test::sourceAt(from),
                            scheduler);
  }

  const RdmUid uid{0x4D43, 0x00000050};
  RdmDeviceInfoManager devices;
  RdmControllerManager rdm;
  LlrpDeviceManager table;
  ProbeRequestHandler probeRequests{table};
  RdmCommandHandler commands{table, [] { return true; }};
  LlrpDispatcher<2> dispatcher{{&probeRequests, &commands}};
  fakes::FakeUdpSocket socket;
  LlrpScheduler scheduler;
};

TEST(LlrpWiringTest, ControllerFindsASimulatedDeviceAndReadsItsLabelOverLlrp) {
  fakes::FakeUdpSocketFactory factory;
  factory.keepSockets = true;
  fakes::FakeLinkManager links;
  OVX86NetworkLink& eth0 = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), kWiringMask);
  OVX86NetworkLink& deviceLink = links.addLink("sim0", kDeviceIp, kWiringMask);
  links.disable(&deviceLink);  // the device's own link, not the controller's
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  rdm_test::ManualProcessClock clock;
  OVConfig config;

  // The controller: RDM engine, unified model, LLRP manager and bridge.
  RdmDeviceInfoManager devices;
  devices.setLocalUid(RdmUid(0x7FF0, 1));
  RdmControllerManager rdm(devices, clock, config);
  UnifiedDeviceManager unified;
  RdmUnifiedDeviceBridge rdmBridge(&devices);
  rdmBridge.setUnifiedDeviceManager(&unified);
  LlrpManager manager(sockets, clock, config, &links);
  LlrpUnifiedDeviceBridge bridge(manager.targetTable());
  bridge.setUnifiedDeviceManager(&unified);
  bridge.setRdmDeviceTable(&devices);
  manager.probeReplyHandler().setDiscoveryObserver(&bridge);
  manager.rdmCommandHandler().setDiscoveryObserver(&bridge);
  manager.rdmCommandHandler().setRdmControllerManager(&rdm);
  std::vector<uint32_t> ownProbes;
  manager.setProbeSentObserver([&](uint32_t transaction) { ownProbes.push_back(transaction); });
  std::vector<RdmUid> found;
  manager.targetTable().setChangeCallback([&](const RdmUid& uid) { found.push_back(uid); });
  manager.configure(config);
  manager.targetTable().setLocalIdentity(RdmUid(0x7FF0, 1), kWiringControllerCid);
  unified.withLock([&] {
    LlrpLocalDeviceInfo* local = manager.targetTable().getLocalDevice();
    unified.getRootDevice()->addDevice(UnifiedDevice::Protocol::LLRP, local);
  });
  manager.init();
  auto* socket = static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(LLRP_PORT));
  ASSERT_NE(socket, nullptr);

  SimulatedDevice device(clock, config, deviceLink);
  manager.tick();
  ASSERT_EQ(socket->sent.size(), 1u);
  EXPECT_EQ(ownProbes, std::vector<uint32_t>{0});
  device.receive(socket->sent[0].data, eth0.getIp());
  ASSERT_EQ(device.socket.sent.size(), 1u);
  EXPECT_EQ(device.socket.sent[0].destination, LLRP_RESPONSE_GROUP);
  EXPECT_EQ(device.socket.sent[0].link, &deviceLink);
  socket->receive(kDeviceIp, device.socket.sent[0].data);
  EXPECT_EQ(found, std::vector<RdmUid>{device.uid});

  std::array<uint8_t, 257> buffer{};
  const auto request = rdm.writeRequest(device.uid, buffer, GET_COMMAND, DEVICE_LABEL, {});
  const AcnCid targetCid = manager.targetTable().copyRemoteDevice(device.uid)->cid;
  ASSERT_TRUE(manager.sendRdmCommand(targetCid, 5, request.subspan(1)));
  device.receive(socket->sent.back().data, eth0.getIp());
  ASSERT_EQ(device.socket.sent.size(), 2u);
  socket->receive(kDeviceIp, device.socket.sent[1].data);

  const auto record = devices.copyRemoteDevice(device.uid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->displayName(), "Sim spot");
  EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
  unified.withLock([&] {
    UnifiedDevice* stored = unified.findByRdmUid(device.uid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getParent(), unified.getRootDevice());
    EXPECT_EQ(stored->getId().getIp(), kDeviceIp);
    EXPECT_EQ(stored->getId().getCid(), llrp_test::kTargetCid);
    EXPECT_TRUE(stored->hasProtocol(UnifiedDevice::Protocol::RDM));
    EXPECT_TRUE(stored->hasProtocol(UnifiedDevice::Protocol::LLRP));
    EXPECT_EQ(unified.getRootDevice()->getDeviceInfo(UnifiedDevice::Protocol::LLRP),
              manager.targetTable().getLocalDevice());
  });
  EXPECT_EQ(manager.targetTable().copyRemoteDevice(device.uid)->rdmLink->uid, device.uid);
  EXPECT_EQ(unified.deviceCount(), 1u);
}

}  // namespace
