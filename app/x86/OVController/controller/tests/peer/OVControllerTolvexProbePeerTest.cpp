// The controller's Tolvex probe against peers in a namespace of their own: the python3 Art-Net
// node answers ArtPoll with the ESTA code of the Tolvex family's maker (0x22A6), and the fake
// Tolvex node serves the device's pages on port 80 of the same address. The controller, ticked
// on real time over live sockets, registers the address once and the node's unified device
// gains the Tolvex protocol.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ArtNetNodePeer.h"
#include "AsyncTolvexHttpClient.h"
#include "BoostUdpFactory.h"
#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using Protocol = UnifiedDevice::Protocol;

const IPv4 kNodeIp = IPv4::fromOctets(10, 73, 0, 2);

using mx::test::waitUntil;

std::string fakeNodeScript() {
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/lib/Tolvex/tolvex/tests/fake_node.py";
}

TEST(OVControllerTolvexProbePeerTest, FamilyNodeFoundByArtNetIsProbedOnceAndGainsTolvex) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  mx::test::NetnsTestbed bed;
  auto& ours = bed.addNamespace("mx");
  auto& peer = bed.addNamespace("node");
  bed.addVethPair(ours, "veth-m", peer, "veth-n");
  ours.addAddress("veth-m", "10.73.0.1/24");
  peer.addAddress("veth-n", "10.73.0.2/24");

  mx::test::ArtNetNodeOptions node;
  node.ip = "10.73.0.2";
  node.esta = 0x22A6;
  mx::test::ArtNetNodePeer artNet(peer, node);
  const std::string requests = "/tmp/mx-tolvex-probe-" + std::to_string(::getpid()) + ".log";
  auto tolvexNode = peer.spawn(
      {"python3", "-u", fakeNodeScript(), "--log", requests, "--address", "10.73.0.2", "--port",
       "80", "--reply",
       R"(/index.json={"code":200,"data":{"FirmwareVer":"2.0.1","WebVer":"1.1",)"
       R"("MACAddress":"02:00:00:00:00:01","RDMUID":"22a6:1","OnTime":"0d 00:01:00"}})"});
  ASSERT_TRUE(tolvexNode->waitForOutput("fake_node listening", 10000)) << tolvexNode->output();

  mx::test::CapturedLogLines log;
  fakes::FakeLinkManager links;
  links.addLink("veth-m", IPv4::fromOctets(10, 73, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  std::unique_ptr<OVController> controller;
  std::atomic<bool> stop{false};
  std::thread ticker;
  ours.run([&] {
    OVControllerPlatform platform;
    platform.timeInterface = &time;
    platform.udpFactory = &factory;
    platform.socketMode = 0;
    platform.tolvexHttpClientFactory = &makeAsyncTolvexHttpClient;
    controller = std::make_unique<OVController>(platform);
    controller->setProtocolMode(uint8_t(Protocol::TOLVEX), ProtocolMode::Active);
    ticker = std::thread([&] {
      while (!stop.load()) {
        controller->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  });
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stopAll{[&] {
    stop = true;
    if (ticker.joinable()) ticker.join();
    ours.run([&] { controller.reset(); });
    std::remove(requests.c_str());
  }};

  UnifiedDeviceManager& unified = controller->unifiedDevices();
  const auto hasTolvex = [&] {
    return unified.withLock([&] {
      UnifiedDevice* device = unified.findByIp(kNodeIp);
      return device != nullptr && device->hasProtocol(Protocol::ARTNET) &&
             device->hasProtocol(Protocol::TOLVEX);
    });
  };
  ASSERT_TRUE(waitUntil(hasTolvex, std::chrono::seconds(30))) << artNet.output() << "\n"
                                                              << tolvexNode->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // further ticks probe again
  const auto probes = controller_test::eventRecords(log, "protocol.tolvex.probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].field("ip"), "10.73.0.2");
}

}  // namespace
