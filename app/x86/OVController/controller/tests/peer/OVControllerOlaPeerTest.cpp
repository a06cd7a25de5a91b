// The whole controller against olad (Art-Net node with its dummy RDM responders) in a network
// namespace of its own: the controller runs in a second namespace over the live sockets, one
// socket per link, ticked every 10 ms on real time, the way the runtime's tick loop runs it.
// olad becomes one unified device with its six responders; for a minute no tick runs late or
// over its budget; with Art-Net passive tshark in olad's namespace sees ArtPolls only during
// a promoting discovery window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpFactory.h"
#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "TickWatchdog.h"
#include "WaitUntil.h"

namespace {

using controller_test::eventRecords;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using Clock = std::chrono::steady_clock;
using Protocol = UnifiedDevice::Protocol;

const IPv4 kOurIp = IPv4::fromOctets(10, 71, 0, 1);
const IPv4 kOlaIp = IPv4::fromOctets(10, 71, 0, 2);
constexpr uint8_t kArtNet = 2;
constexpr int64_t kSecondNs = 1'000'000'000;
// The step budget, the longest tick and late ticks are checked in builds without the
// sanitizers, which slow the engines many times over (the Art-Net step then takes tens of ms
// around each round of olad's replies).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kStepTimesHold = false;
#else
constexpr bool kStepTimesHold = true;
#endif

std::unique_ptr<tolvex::IHttpClient> noHttpClients() { return nullptr; }

using mx::test::waitUntil;

// The wall-clock times of the ArtPolls from our address that tshark printed so far.
std::vector<double> artPollTimes(mx::test::BackgroundProcess& tshark) {
  tshark.waitForOutput("\x01", 50);  // takes in what it wrote meanwhile
  std::vector<double> times;
  std::istringstream lines(tshark.output());
  std::string line;
  while (std::getline(lines, line)) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || line.substr(bar + 1) != "10.71.0.1") continue;
    try {
      times.push_back(std::stod(line.substr(0, bar)));
    } catch (const std::exception&) {
      // tshark's own remarks
    }
  }
  return times;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t countBetween(const std::vector<double>& times, double from, double to) {
  size_t n = 0;
  for (double t : times) n += t >= from && t < to;
  return n;
}

TEST(OVControllerOlaPeerTest, OladIsOneDeviceTicksStayOnTimeAndPassivePollsOnlyInAWindow) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.71.0.1/24");
  peer.addAddress("veth-o", "10.71.0.2/24");
  mx::test::OlaPeer ola(peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  auto tshark = peer.spawn({"tshark", "-l", "-n", "-i", "veth-o", "-f", "udp dst port 6454", "-Y",
                            "artnet.header.opcode == 0x2000", "-T", "fields", "-E", "separator=|",
                            "-e", "frame.time_epoch", "-e", "ip.src"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  mx::test::CapturedLogLines log;
  fakes::FakeLinkManager links;
  links.addLink("veth-m", kOurIp, IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  OVControllerPlatform platform;
  platform.timeInterface = &time;
  platform.udpFactory = &factory;
  platform.socketMode = 0;  // one socket per link
  platform.tolvexHttpClientFactory = noHttpClients;
  controller_test::LiveController controller(ours, platform,
                                             [](OVController& made) { made.startTickWatchdog(); });

  // olad: one unified device under the root with its ports, its responders as children.
  UnifiedDeviceManager& unified = controller->unifiedDevices();
  const std::vector<RdmUid> responders = {RdmUid(0x7A70, 0xFFFFFF00), RdmUid(0x7A70, 0xFFFFFF01),
                                          RdmUid(0x7A70, 0xFFFFFF02), RdmUid(0x7A70, 0xFFFFFF03),
                                          RdmUid(0x7A70, 0xFFFFFF04), RdmUid(0x7A70, 0xFFFFFF05)};
  const auto allFound = [&] {
    return unified.withLock([&] {
      UnifiedDevice* gate = unified.findByIp(kOlaIp);
      if (gate == nullptr || !gate->hasProtocol(Protocol::ARTNET)) return false;
      for (const RdmUid& uid : responders) {
        UnifiedDevice* responder = unified.findByRdmUid(uid);
        if (responder == nullptr || responder->getParent() != gate) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(waitUntil(allFound, std::chrono::seconds(20))) << ola.log();
  unified.withLock([&] {
    UnifiedDevice* gate = unified.findByIp(kOlaIp);
    EXPECT_EQ(gate->getParent(), unified.getRootDevice());
    EXPECT_FALSE(gate->getPorts().empty());
    size_t withArtNet = 0;
    for (UnifiedDevice& device : unified.getAllDevices()) {
      withArtNet += device.hasProtocol(Protocol::ARTNET) && device.getId().getIp() == kOlaIp;
    }
    EXPECT_EQ(withArtNet, 1u) << "olad is one device";
  });

  // A minute of steady ticking, measured from here (the watchdog's window starts again) and
  // spanning the passive spell and the window below: no tick late or over its budget, the
  // statistics of the protocols counted.
  log.take();
  controller->resumeTickMonitoring();
  const auto steady = Clock::now();

  // Art-Net passive: no ArtPoll leaves.
  ours.run([&] { controller->setProtocolMode(kArtNet, ProtocolMode::Passive); });
  const double passiveFrom = wallNow() + 0.5;
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const double windowFrom = wallNow();
  EXPECT_EQ(countBetween(artPollTimes(*tshark), passiveFrom, windowFrom), 0u);

  // A promoting window of 5 s polls; afterwards passive again.
  ours.run([&] { controller->startDiscoveryWindow(5 * kSecondNs, true); });
  ASSERT_TRUE(waitUntil([&] { return !controller->discoveryCoordinator().isWindowActive(); },
                        std::chrono::seconds(8)));
  const double windowTo = wallNow();
  EXPECT_EQ(controller->artNet().getMode(), ProtocolMode::Passive);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const std::vector<double> polls = artPollTimes(*tshark);
  EXPECT_GE(countBetween(polls, windowFrom, windowTo + 0.2), 1u) << tshark->output();
  EXPECT_EQ(countBetween(polls, windowTo + 0.5, wallNow()), 0u) << tshark->output();
  ours.run([&] { controller->setProtocolMode(kArtNet, ProtocolMode::Active); });

  std::this_thread::sleep_until(steady + std::chrono::seconds(61));
  ASSERT_TRUE(waitUntil([&] { return !eventRecords(log, "controller.watchdog.stats").empty(); },
                        std::chrono::seconds(3)));
  const auto delayed = eventRecords(log, "controller.watchdog.tick_delayed");
  const auto stats = eventRecords(log, "controller.watchdog.stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_GT(std::stoll(stats[0].field("ticks")), 1000);
  const auto exceeded = eventRecords(log, "controller.watchdog.tick_exceeded");
  ::testing::Test::RecordProperty("maxTickMs", stats[0].field("maxMs"));
  ::testing::Test::RecordProperty("stepsOverBudget", int(exceeded.size()));
  if (kStepTimesHold) {
    EXPECT_TRUE(delayed.empty()) << delayed[0].text;
    EXPECT_TRUE(exceeded.empty()) << exceeded[0].text;
    EXPECT_LT(std::stoll(stats[0].field("maxMs")), 4) << stats[0].text;
  } else {
    std::cout << "sanitizer build: longest tick " << stats[0].field("maxMs") << " ms, "
              << exceeded.size() << " steps over budget, " << delayed.size()
              << " late ticks (not checked)\n";
  }
  const auto counted = eventRecords(log, "controller.statistics");
  ASSERT_FALSE(counted.empty());
  EXPECT_GT(std::stoll(counted[0].field("artnet_poll_sent")), 0) << counted[0].text;
  EXPECT_GT(std::stoll(counted[0].field("artnet_poll_recv")), 0) << counted[0].text;
  // The RDM engine counts its own requests and the answers it dispatched: olad's responders
  // answer the polls over ArtRdm.
  EXPECT_GT(std::stoll(counted[0].field("rdm_getset_sent")), 0) << counted[0].text;
  EXPECT_GT(std::stoll(counted[0].field("rdm_getset_recv")), 0) << counted[0].text;
  EXPECT_EQ(counted[0].field("rdm_disc_sent"), "0") << "olad's node runs RDM discovery itself";
}

}  // namespace
