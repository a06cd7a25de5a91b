// The Art-Net and Tolvex gateways over a controller on the socket layer's fakes: the link a
// packet leaves on, the full scheduler with the controller's record only, and the refresh
// steering of one Tolvex node on the controller's scripted monotonic clock.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ArtNetTestPackets.h"
#include "ControllerLogRecords.h"
#include "ControllerTestRig.h"
#include "OvArtNetGateway.h"
#include "OvTolvexGateway.h"
#include "QueuedFakeHttpClient.h"

namespace {

using controller_test::eventRecords;
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);

class OvArtNetGatewayTest : public ::testing::Test, protected controller_test::ControllerRig {
 protected:
  void SetUp() override {
    controller = makeController();
    gateway = std::make_unique<OvArtNetGateway>(controller.get());
  }
  void heard(IPv4 node) {
    ArtNetConnectionInfo connection;
    connection.sourceIp = node;
    connection.localIp = link->getIp();
    connection.sourcePort = 6454;
    connection.link = link;
    const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = node, .rdm = false});
    controller->artNet().nodeTable().handleArtPollReply(&reply, connection);
  }

  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvArtNetGateway> gateway;
  ArtAddressMembers::Image address{};
  artnet::ArtIpProgImage ipProg{};
};

TEST_F(OvArtNetGatewayTest, PacketsLeaveOnTheLinkTheNodeWasHeardOnOrWithoutOne) {
  const IPv4 known = IPv4::fromOctets(10, 0, 0, 30);
  heard(known);
  log.take();
  address[20] = 0x5A;  // a mark to find the packet by
  EXPECT_TRUE(gateway->sendArtAddressPacket(kNode, address, "unknown").ok());
  EXPECT_TRUE(gateway->sendArtIpProgPacket(known, ipProg, "known").ok());

  const auto queued = controller->artNet().scheduler().queuedPackets();
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& [due, packet] : queued) {
    if (packet.destination == kNode) {
      EXPECT_EQ(packet.link, nullptr);
      EXPECT_EQ(packet.length, artnet::ART_ADDRESS_LENGTH);
      EXPECT_EQ(packet.data[20], 0x5A);
    } else {
      EXPECT_EQ(packet.destination, known);
      EXPECT_EQ(packet.link, link);
      EXPECT_EQ(packet.length, artnet::ART_IP_PROG_LENGTH);
    }
  }
  const auto records = eventRecords(log, "protocol.artnet.send_art_address");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line.value("status", ""), "succeeded");
  EXPECT_EQ(records[0].line.value("request_id", ""), "unknown");
}

TEST_F(OvArtNetGatewayTest, FullSchedulerIsDeviceErrorSixWithOnlyTheControllersWarning) {
  for (size_t i = 0; i < ArtNetScheduler::MAX_QUEUED_PACKETS; ++i) {
    ASSERT_TRUE(gateway->sendArtAddressPacket(kNode, address, "fill").ok());
  }
  log.take();
  const ArtNetSendResult ipProgResult = gateway->sendArtIpProgPacket(kNode, ipProg, "ip");
  const ArtNetSendResult addressResult = gateway->sendArtAddressPacket(kNode, address, "addr");
  for (const ArtNetSendResult* result : {&ipProgResult, &addressResult}) {
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), CommandError(DeviceError::ScheduleFailed));
  }
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, OVLogging::Severity::warning);
  EXPECT_NE(records[0].message.find("ArtIpProg scheduling failed: queue full"), std::string::npos);
  EXPECT_NE(records[1].message.find("ArtAddress scheduling failed: queue full"), std::string::npos);
}

TEST(OvGateways, RefuseANullController) {
  EXPECT_THROW(OvArtNetGateway(nullptr), std::invalid_argument);
  EXPECT_THROW(OvTolvexGateway(nullptr), std::invalid_argument);
}

class OvTolvexGatewayTest : public ::testing::Test, protected controller_test::ControllerRig {
 protected:
  void SetUp() override {
    tolvex::test::QueuedHttpHub::current() = &hub;
    controller = makeController(true, tolvex::test::QueuedFakeHttpClient::make);
    gateway = std::make_unique<OvTolvexGateway>(controller.get());
    ASSERT_NE(controller->tolvex().addDevice(kIp, 80, ""), nullptr);
  }
  void TearDown() override {
    controller.reset();
    tolvex::test::QueuedHttpHub::current() = nullptr;
  }
  // Requests the node was sent so far, after one more tick.
  size_t requestsAfterTick() {
    controller->tick();
    return hub.size();
  }

  const std::string kIp = "10.0.0.50";
  tolvex::test::QueuedHttpHub hub;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvTolvexGateway> gateway;
};

TEST_F(OvTolvexGatewayTest, HoldKeepsTheNodeUnreadForItsDurationAndResetLiftsItAtOnce) {
  ASSERT_EQ(requestsAfterTick(), 1u) << "the first read of the node";
  // Forget that read, so that the index page is due again, and hold the node for 5 s.
  gateway->resetRefreshState(kIp);
  EXPECT_FALSE(controller->tolvex().isRefreshInFlight(kIp));
  gateway->holdRefresh(kIp, 5000);
  EXPECT_EQ(requestsAfterTick(), 1u);
  monotonic += 4'999'000'000;
  EXPECT_EQ(requestsAfterTick(), 1u);
  monotonic += 1'000'000;
  EXPECT_EQ(requestsAfterTick(), 2u) << "the hold is over";

  gateway->resetRefreshState(kIp);
  gateway->holdRefresh(kIp, 5000);
  gateway->resetRefreshState(kIp);
  EXPECT_EQ(requestsAfterTick(), 3u) << "the reset lifted the hold";

  gateway->resetRefreshState(kIp);
  gateway->setRefreshPaused(kIp, true);
  EXPECT_EQ(requestsAfterTick(), 3u) << "paused";
  gateway->setRefreshPaused(kIp, false);
  EXPECT_EQ(requestsAfterTick(), 4u);

  // An endpoint outside the node's data kinds is ignored; a known one is taken.
  gateway->requestRefresh(kIp, 1000);
  gateway->requestRefresh(kIp, uint32_t(tolvex::TolvexEndpoint::Settings));
}

}  // namespace
