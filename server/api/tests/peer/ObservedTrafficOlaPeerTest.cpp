// The universes heard on the network, from real traffic: olad in a namespace of its own sends
// ArtDmx on universe 1 (512 slots) and E1.31 on universe 3 (24 slots) to the whole controller
// in ours. The process's registry lists both with olad's veth address, the live-data key reads
// them, tshark beside olad sees the same datagrams go out, and once olad is gone both leave
// the 20 s window.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DmxMonitorPeerFakes.h"
#include "DmxUniverseMonitor.h"
#include "LiveController.h"
#include "NetworkApiOV.h"
#include "NetworkNamespace.h"
#include "OVController.h"
#include "ObservedUniverseRegistry.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "WaitUntil.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using mx::test::waitUntil;

const IPv4 kTrafficOurIp = IPv4::fromOctets(10, 76, 0, 1);
const IPv4 kOladIp = IPv4::fromOctets(10, 76, 0, 2);
const char* const kSacnTopic = "network/dmx-universe/sacn/3";

std::string levels(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  return text;
}

bool listsFromOlad(const std::vector<ObservedUniverse>& list, uint16_t universe, uint16_t slots) {
  return list.size() == 1 && list[0].universe == universe && list[0].slotCount == slots &&
         list[0].sources == std::vector<IPv4>{kOladIp};
}

TEST(ObservedTrafficOlaPeerTest, OladsArtDmxAndE131AreHeardAndAgeOut) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_streaming_client");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.76.0.1/24");
  peer.addAddress("veth-o", "10.76.0.2/24");

  // ArtDmx (6454) and E1.31 (5568) as olad sends them: source, then universe and slot count.
  auto tshark = peer.spawn({"tshark",
                            "-l",
                            "-n",
                            "--enable-heuristic",
                            "acn",
                            "-o",
                            "acn.dmx_enable:TRUE",
                            "-i",
                            "veth-o",
                            "-f",
                            "udp port 6454 or udp port 5568",
                            "-T",
                            "fields",
                            "-E",
                            "separator=|",
                            "-e",
                            "ip.src",
                            "-e",
                            "artnet.output.universe",
                            "-e",
                            "artnet.output.length",
                            "-e",
                            "acn.dmx.universe"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  auto ola = std::make_unique<mx::test::OlaPeer>(peer, [] {
    mx::test::OlaPeerOptions options;
    options.artnetIp = "10.76.0.2";
    options.artnetAlwaysBroadcast = true;
    options.e131Ip = "10.76.0.2";
    return options;
  }());
  ola->patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1);
  ola->patchChecked(mx::test::OlaPeer::kE131Device, 0, 3);

  ObservedUniverseRegistry& registry = ObservedUniverseRegistry::instance();
  registry.clear();
  controller_test::LiveController controller(ours, "veth-m", kTrafficOurIp);
  ASSERT_TRUE(waitUntil([&] { return controller->socketManager().findSocket(5568) != nullptr; },
                        std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The sACN input joins a universe's group only while the monitor taps it.
  dmx_test::Subscriptions subscriptions;
  dmx_test::Broadcaster broadcaster;
  DmxUniverseMonitor monitor(
      DmxUniverseMonitor::Collaborators{nullptr, &controller->tickLockedTaps(), &subscriptions,
                                        &broadcaster, nullptr, nullptr},
      DmxUniverseMonitor::Options{});
  subscriptions.set({kSacnTopic});
  ASSERT_TRUE(monitor.subscribe(kSacnTopic, "s1").ok);

  const auto send = [&] {
    ola->client({"ola_streaming_client", "-u", "1", "-d", levels(512)});
    ola->client({"ola_streaming_client", "-u", "3", "-d", levels(24)});
  };
  ObservedUniverseSnapshot seen;
  const bool heard = waitUntil(
      [&] {
        send();
        seen = registry.snapshot(20);
        return listsFromOlad(seen.artNet, 1, 512) && listsFromOlad(seen.sacn, 3, 24);
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(heard) << "Art-Net " << seen.artNet.size() << ", sACN " << seen.sacn.size() << "\n"
                     << ola->log();
  EXPECT_EQ(mx::core::NetworkApiOV::liveDataKey(seen), "dmx|a:1:512|s:3:24");

  EXPECT_TRUE(tshark->waitForOutput("10.76.0.2|1|512|", 5000)) << tshark->output();
  EXPECT_TRUE(tshark->waitForOutput("10.76.0.2|||3", 5000)) << tshark->output();

  // Nothing is heard any more: both entries leave the 20 s window within 21 s.
  ola.reset();
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil(
      [&] {
        seen = registry.snapshot(20);
        return seen.artNet.empty() && seen.sacn.empty();
      },
      std::chrono::seconds(22)));
  EXPECT_LE(std::chrono::steady_clock::now() - silent, std::chrono::seconds(21));
  subscriptions.set({});
  monitor.runPass();
}

}  // namespace
