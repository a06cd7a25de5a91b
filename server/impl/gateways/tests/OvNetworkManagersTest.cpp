// The network managers over a real controller on the socket layer's fakes: the Art-RDM send
// with its LLRP fallback, the RDM answer listeners, the port-shared callback and the tick lock.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ArtNetScheduler.h"
#include "ArtNetTestPackets.h"
#include "ControllerTestPlatform.h"
#include "LlrpMessage.h"
#include "OVController.h"
#include "OvNetworkManagers.h"
#include "RdmTestSupport.h"
#include "ResolvedDevice.h"
#include "SocketLayerFakes.h"

namespace {

using controller_test::fakePlatform;

const IPv4 kManagedNode = IPv4::fromOctets(10, 0, 0, 20);
const IPv4 kLlrpAddress = IPv4::fromOctets(10, 0, 0, 30);
const RdmUid kDevice(0x7a70, 0x55);
const AcnCid kTargetCid = {0x4c, 0x4c, 0x52, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Root layer (16 + 3 + 4 + 16 bytes), then the LLRP PDU's flags, length, vector and CID.
constexpr size_t kLlrpTransactionOffset = 62;

using controller_test::FixedTime;

std::vector<uint8_t> getDeviceInfo(const RdmUid& destination) {
  const RdmFrame frame =
      rdm_test::makeFrame(destination, RdmUid(0x7ff0, 1), rdm::GET_COMMAND, rdm::DEVICE_INFO, {});
  return std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + frame.validLength());
}

class OvNetworkManagersTest : public ::testing::Test {
 protected:
  OvNetworkManagersTest()
      : controller(fakePlatform(time, factory, monotonicNanos)), managers(controller) {}

  fakes::FakeUdpSocket& socket(uint16_t port) {
    return *static_cast<fakes::FakeUdpSocket*>(controller.socketManager().findSocket(port));
  }
  // kDevice as an LLRP target, from its probe reply.
  void addLlrpTarget() {
    std::vector<uint8_t> bytes(OV::LLRP::PROBE_REPLY_LENGTH);
    OV::LLRP::writeProbeReply(bytes, {kTargetCid, OVController::kLlrpCid, 0},
                              {kDevice, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 2});
    socket(5569).receive(kLlrpAddress, bytes);
    ASSERT_TRUE(controller.isKnownLlrpTarget(kDevice));
  }
  ResolvedDevice resolve(std::vector<RdmTransport> transports, bool artRdmRoute) {
    ResolvedDevice device;
    device.rdmTransports = std::move(transports);
    device.networkManagers = &managers;
    device.hasArtRdmRoute = artRdmRoute;
    OV::LLRP::LlrpDeviceManager& targets = controller.llrp().targetTable();
    if (controller.isKnownLlrpTarget(kDevice)) {
      device.llrpDevices = &targets;
      device.llrpRef = ResolvedDevice::TableRef{kDevice, targets.changeCounter()};
    }
    return device;
  }
  std::vector<uint32_t> llrpTransactions() {
    std::vector<uint32_t> numbers;
    for (const fakes::SentPacket& sent : socket(5569).sent) {
      if (sent.destination != OV::LLRP::LLRP_REQUEST_GROUP) continue;
      if (sent.data.size() <= kLlrpTransactionOffset + 4) continue;
      if (OV::LLRP::readCid(sent.data, kLlrpTransactionOffset - 16) != kTargetCid) continue;
      numbers.push_back(OV::LLRP::readLlrpUint32(sent.data, kLlrpTransactionOffset));
    }
    return numbers;
  }

  FixedTime time;
  fakes::FakeUdpSocketFactory factory;
  OVController controller;
  OvNetworkManagers managers;
};

TEST_F(OvNetworkManagersTest, ArtRdmSendWalksTheTransportOrder) {
  using T = RdmTransport;
  const std::vector<uint8_t> frame = getDeviceInfo(kDevice);
  std::vector<uint8_t> lengthPastEnd = frame;
  lengthPastEnd[2] = 25;  // message and checksum would need 27 bytes
  std::vector<uint8_t> trailing = frame;
  trailing.resize(300, 0xEE);  // bytes past the checksum are not sent

  const struct {
    const char* what;
    bool route, llrp, fullQueue, artRdmFlag;
    std::vector<RdmTransport> order;
    std::vector<uint8_t> frame;
    bool taken;
    size_t artRdm, llrpSends;
  } cases[] = {
      {"empty frame", true, true, false, true, {T::ART_RDM, T::LLRP}, {}, false, 0, 0},
      {"25 bytes",
       true,
       true,
       false,
       true,
       {T::ART_RDM, T::LLRP},
       std::vector<uint8_t>(frame.begin(), frame.begin() + 25),
       false,
       0,
       0},
      {"message length past the end",
       true,
       true,
       false,
       true,
       {T::ART_RDM, T::LLRP},
       lengthPastEnd,
       false,
       0,
       0},
      {"Art-RDM route", true, false, false, true, {T::ART_RDM}, frame, true, 1, 0},
      {"trailing bytes cut at the checksum",
       true,
       false,
       false,
       true,
       {T::ART_RDM},
       trailing,
       true,
       1,
       0},
      {"route known but not at resolution",
       true,
       true,
       false,
       false,
       {T::ART_RDM},
       frame,
       false,
       0,
       0},
      {"no route in the table", false, false, false, true, {T::ART_RDM}, frame, false, 0, 0},
      {"[1, 0] with LLRP", true, true, false, true, {T::LLRP, T::ART_RDM}, frame, true, 0, 1},
      {"[1, 0] without LLRP record",
       true,
       false,
       false,
       true,
       {T::LLRP, T::ART_RDM},
       frame,
       true,
       1,
       0},
      {"Sig-Net only", true, true, false, true, {T::SIGNET}, frame, false, 0, 0},
      {"full queue, LLRP next", true, true, true, true, {T::ART_RDM, T::LLRP}, frame, true, 0, 1},
      {"full queue, nothing next", true, true, true, true, {T::ART_RDM}, frame, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OVController fresh(fakePlatform(time, factory, monotonicNanos));
    // Each case on a controller of its own.
    OvNetworkManagers own(fresh);
    auto& sockets = fresh.socketManager();
    auto* artNet = static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(6454));
    auto* llrp = static_cast<fakes::FakeUdpSocket*>(sockets.findSocket(5569));
    if (c.route) {
      ArtPollReplyMembers reply = artnet_test::pollReply({.ip = kManagedNode});
      artNet->receive(kManagedNode, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));
      artNet->receive(kManagedNode, artnet_test::todData({.uidTotal = 1}, {kDevice}));
    }
    if (c.llrp) {
      std::vector<uint8_t> bytes(OV::LLRP::PROBE_REPLY_LENGTH);
      OV::LLRP::writeProbeReply(bytes, {kTargetCid, OVController::kLlrpCid, 0},
                                {kDevice, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 2});
      llrp->receive(kLlrpAddress, bytes);
    }
    ArtNetScheduler& scheduler = fresh.artNet().scheduler();
    if (c.fullQueue) {
      const std::vector<uint8_t> filler(20, 0);
      while (scheduler.queuedCount() < ArtNetScheduler::MAX_QUEUED_PACKETS)
        scheduler.schedule(scheduler.now() + 60'000'000, filler, IPv4::fromOctets(10, 0, 0, 99),
                           nullptr);
    }
    const size_t queuedBefore = scheduler.queuedCount();
    const size_t llrpBefore = llrp->sent.size();
    const uint8_t rdmTransaction = fresh.rdm().transactionNumber();

    ResolvedDevice device;
    device.rdmTransports = c.order;
    device.networkManagers = &own;
    device.hasArtRdmRoute = c.artRdmFlag;
    if (fresh.isKnownLlrpTarget(kDevice)) {
      device.llrpDevices = &fresh.llrp().targetTable();
      device.llrpRef = ResolvedDevice::TableRef{kDevice, device.llrpDevices->changeCounter()};
    }
    EXPECT_EQ(own.sendArtRdm(device, c.frame), c.taken);

    size_t artRdm = 0;
    for (const auto& [due, packet] : scheduler.queuedPackets()) {
      const auto bytes = packet.bytes();
      if (bytes.size() < 24 || bytes[9] != 0x83) continue;
      ++artRdm;
      EXPECT_EQ(packet.destination, kManagedNode);
      // The header, then the message from its sub-start code to its checksum.
      ASSERT_EQ(bytes.size(), frame.size() - 1 + 24);
      EXPECT_TRUE(std::equal(frame.begin() + 1, frame.end(), bytes.begin() + 24));
      EXPECT_EQ(bytes[21], 0);  // Net
      EXPECT_EQ(bytes[23], 1);  // Address
    }
    EXPECT_EQ(artRdm, c.artRdm);
    EXPECT_EQ(scheduler.queuedCount() - queuedBefore, c.artRdm);
    EXPECT_EQ(llrp->sent.size() - llrpBefore, c.llrpSends);
    EXPECT_EQ(fresh.rdm().transactionNumber(), rdmTransaction) << "the frame is sent as given";
  }
}

TEST_F(OvNetworkManagersTest, LlrpSendsNumberTheirCommandsOnOneSeries) {
  addLlrpTarget();
  const ResolvedDevice device = resolve({RdmTransport::LLRP}, false);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(managers.sendArtRdm(device, getDeviceInfo(kDevice)));
  EXPECT_EQ(llrpTransactions(), (std::vector<uint32_t>{0, 1, 2}));
  // The controller's own polls continue the same series.
  EXPECT_EQ(controller.nextLlrpTransaction(), 3u);

  controller.setProtocolMode(4, ProtocolMode::Disabled);
  EXPECT_FALSE(managers.sendArtRdm(device, getDeviceInfo(kDevice)));
}

TEST_F(OvNetworkManagersTest, ArtRdmTakesTheNodesLinkWhenTheRouteHasNone) {
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface& eth =
      links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  ArtPollReplyMembers reply = artnet_test::pollReply({.ip = kManagedNode});
  const std::vector<uint8_t> replyBytes(reply.data.begin(), reply.data.end());
  fakes::FakeUdpSocket& artNet = socket(6454);
  // The route is learnt without a link; the node's last datagram came over eth.
  artNet.receive(kManagedNode, replyBytes);
  artNet.receive(kManagedNode, artnet_test::todData({.uidTotal = 1}, {kDevice}));
  artNet.openLink = &eth;
  artNet.receive(kManagedNode, replyBytes);
  artNet.openLink = nullptr;
  ArtNetTodEntry route;
  ASSERT_TRUE(controller.artNet().nodeTable().findTodEntry(kDevice, route));

  EXPECT_TRUE(managers.sendArtRdm(resolve({RdmTransport::ART_RDM}, true), getDeviceInfo(kDevice)));
  const auto queued = controller.artNet().scheduler().queuedPackets();
  ASSERT_FALSE(queued.empty());
  ASSERT_EQ(route.routeLink, nullptr);
  EXPECT_EQ(queued.back().second.link, &eth);
}

TEST_F(OvNetworkManagersTest, ListenersHearEveryAnswerAfterTheControllersOwn) {
  auto& dispatcher = controller.rdm().dispatcher();
  // The controller's own (its answers and its statistics) come first.
  const size_t own = dispatcher.responseListenerCount();
  ASSERT_GE(own, 1u);
  std::vector<std::string> heard;
  managers.addRdmResponseListener([&](const RdmResponseDetails& details) {
    heard.push_back("first " + std::to_string(int(details.transport)));
  });
  managers.addRdmResponseListener([&](const RdmResponseDetails&) { heard.push_back("second"); });
  EXPECT_EQ(dispatcher.responseListenerCount(), own + 2);

  const RdmFrame answer =
      rdm_test::makeFrame(controller.rdmDevices().localUid(), kDevice, rdm::GET_COMMAND_RESPONSE,
                          rdm::DEVICE_LABEL, rdm_test::labelBytes("abc"));
  for (RdmTransport transport : {RdmTransport::ART_RDM, RdmTransport::SIGNET}) {
    RdmFrame reply{};
    RdmDispatchResult result;
    result.response = &reply;
    controller.rdm().receiveAnswer(std::span(answer.bytes).first(answer.validLength()), result,
                                   transport);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"first 0", "second", "first 2", "second"}));
}

TEST_F(OvNetworkManagersTest, ForwardersReachTheControllersEngines) {
  EXPECT_EQ(&managers.unifiedDeviceManager(), &controller.unifiedDevices());
  EXPECT_EQ(&managers.tolvexManager(), &controller.tolvex());
  EXPECT_EQ(&managers.rdmControllerManager(), &controller.rdm());
  EXPECT_EQ(&managers.artNetRemoteDeviceManager(), &controller.artNet().nodeTable());
  EXPECT_EQ(&managers.rdmDeviceInfoManager(), &controller.rdmDevices());
  EXPECT_EQ(&managers.llrpDeviceManager(), &controller.llrp().targetTable());
  EXPECT_EQ(&managers.llrpUnifiedDeviceBridge(), &controller.llrpBridge());

  managers.setProtocolMode(2, ProtocolMode::Passive);
  EXPECT_EQ(managers.protocolMode(2), ProtocolMode::Passive);
  EXPECT_EQ(managers.protocolMode(3), ProtocolMode::Active) << "no engine under sACN";
  managers.setAllowPassiveTransport(true);
  EXPECT_TRUE(controller.pollManager().passiveTransportAllowed(0));
  managers.setTolvexEnabled(false);
  EXPECT_FALSE(managers.isTolvexEnabled());

  EXPECT_FALSE(managers.isDiscoveryWindowActive());
  managers.startDiscoveryWindow(60'000'000'000, false);
  EXPECT_TRUE(managers.isDiscoveryWindowActive());
  int finished = 0;
  managers.setDiscoveryWindowFinishedCallback([&] { ++finished; });
  managers.stopDiscoveryWindow();
  EXPECT_FALSE(managers.isDiscoveryWindowActive());
  EXPECT_EQ(finished, 1);

  managers.suspendTickMonitoring();
  EXPECT_TRUE(managers.isCommunicationPaused());
  managers.resumeTickMonitoring();
  EXPECT_FALSE(managers.isCommunicationPaused());

  // Without Sig-Net support a configuration write is not taken.
  EXPECT_FALSE(managers.sendSignetRdm({}, [](bool, const std::string&) { FAIL(); }));
  EXPECT_TRUE(managers.sensorHistory(kDevice, 0).empty());

  {
    TickLock tick = managers.lockTick();
    EXPECT_TRUE(tick.holdsLock());
    EXPECT_FALSE(controller.tickMutex().try_lock());
  }
  EXPECT_TRUE(controller.tickMutex().try_lock());
  controller.tickMutex().unlock();
}

// Interface-aware sockets (the server program's mode) over one fake link.
TEST(OvNetworkManagersSockets, PortSharedCallbackReportsASharedSocketOnceAtInstall) {
  FixedTime time;
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface& eth =
      links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  // Outlive the controller, whose closing sockets still report to the callbacks.
  std::vector<std::pair<uint16_t, bool>> reports;
  std::vector<uint16_t> failures;
  std::atomic<int64_t> now{1'000'000'000};
  OVControllerPlatform platform = fakePlatform(time, factory, [&] { return now.load(); });
  platform.socketMode = 0;
  OVController controller(platform);
  OvNetworkManagers managers(controller);
  controller.socketManager().refreshBindings();

  fakes::FakeUdpSocket* artNet = nullptr;
  for (fakes::FakeUdpSocket* socket : factory.created) {
    if (socket->isOpen && socket->openPort == 6454 && socket->openLink == &eth) artNet = socket;
  }
  ASSERT_NE(artNet, nullptr);
  artNet->shared = true;
  now += 3'000'000'000;  // sharing is asked every 3 s
  controller.socketManager().refreshBindings();

  managers.setPortSharedCallback(
      [&](uint16_t port, bool shared) { reports.emplace_back(port, shared); });
  EXPECT_EQ(reports, (std::vector<std::pair<uint16_t, bool>>{{6454, true}}));

  managers.setBindFailureCallback(
      [&](uint16_t port, const std::string&) { failures.push_back(port); });
  managers.setBindRecoveredCallback([](uint16_t) {});
  EXPECT_TRUE(failures.empty()) << "sockets made before keep what they had";
}

}  // namespace
