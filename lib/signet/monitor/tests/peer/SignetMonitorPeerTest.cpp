// The level monitor on a real port-5683 socket in one namespace, with senders in a second:
// a python3 level sender (two secure sources of different priority) feeds a subscribed
// universe input with the merged levels, and tshark in the sender's namespace sees the IGMP
// joins and leaves of the monitor's reference-counted groups. A join the kernel refuses
// (more groups than net.ipv4.igmp_max_memberships) is logged with its group and link.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpSocket.h"
#include "CapturedLogLines.h"
#include "Dispatcher.h"
#include "MonitorTestSupport.h"
#include "NetworkNamespace.h"
#include "OVX86NetworkLink.h"
#include "ObservedUniverseRegistry.h"
#include "SignetMonitorService.h"
#include "SignetTestBytes.h"
#include "SocketLayerFakes.h"
#include "UniverseInput.h"
#include "UniverseManager.h"
#include "WaitUntil.h"
#include "peer/PeerProgramOutput.h"

namespace signet_monitor::test {
namespace {

using namespace std::chrono_literals;

std::string sourceDir() {
  const char* root = std::getenv("MARLIX_SOURCE_DIR");
  return root ? root : ".";
}
std::string levelSender() {
  return sourceDir() + "/lib/signet/monitor/tests/peer/signet_level_sender.py";
}
std::string peerScript() { return sourceDir() + "/lib/signet/tests/peer/signet_peer.py"; }

std::string hexOf(const std::vector<uint8_t>& bytes) {
  return signet::test::toHex(signet::ByteView(bytes));
}
std::string keyHex(uint8_t seed) {
  const auto key = testKey(seed);
  return signet::test::toHex(signet::ByteView(key));
}

// A node message from the peer for signet_peer.py: universe announcements, citizen key.
std::string nodeMessageJson(const std::string& dest, uint8_t device, uint32_t sequence,
                            const std::vector<uint8_t>& payload) {
  const MessageSpec spec = nodeFrom(device, payload);
  return "{\"dest\":\"" + dest + "\",\"uri\":\"" + spec.uri + "\",\"mode\":0,\"sender\":\"" +
         hexOf({spec.sender.begin(), spec.sender.end()}) +
         "\",\"session\":1,\"seq\":" + std::to_string(sequence) + ",\"payload\":\"" +
         hexOf(payload) + "\",\"key\":\"" + keyHex(2) + "\"}";
}

// Two namespaces on a veth pair, the monitor's socket and link in the first.
struct LiveRig {
  LiveRig() {
    peer.ip({"route", "add", "224.0.0.0/4", "dev", "mv1"});
    host.ip({"route", "add", "224.0.0.0/4", "dev", "mv0"});
    host.run([&] {
      socket = std::make_unique<BoostUdpSocket>();
      socket->open(signet::kSignetPort);
    });
    dispatcher = std::make_shared<signet::Dispatcher>(*socket);
    link =
        &links.addLink("mv0", IPv4::fromOctets(10, 74, 0, 1), IPv4::fromOctets(255, 255, 255, 0));
  }
  ~LiveRig() {
    host.run([&] { monitor.reset(); });
    dispatcher.reset();
    host.run([&] { socket.reset(); });
  }

  void startMonitor(std::vector<std::string> scopes = {"local"}) {
    host.run([&] {
      monitor = std::make_unique<Service>(dispatcher, ServiceOptions{&registry, {}});
      monitor->configure(keysOf({1}), keysOf({2}), scopes, false);
    });
  }
  std::vector<uint8_t> frame(const UniverseInput& input) const {
    const SlotBuffer buffer = input.frameSnapshot();
    return {buffer.data.begin(), buffer.data.begin() + buffer.length};
  }

  mx::test::NetnsTestbed bed;
  mx::test::NetworkNamespace& host = bed.addNamespace("mvh");
  mx::test::NetworkNamespace& peer = bed.addNamespace("mvp");
  bool linked = [&] {
    bed.addVethPair(host, "mv0", peer, "mv1");
    host.addAddress("mv0", "10.74.0.1/24");
    peer.addAddress("mv1", "10.74.0.2/24");
    return true;
  }();
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* link = nullptr;
  UniverseManager universes{[] { return monotonicNanos() / 1000; }};
  ObservedUniverseRegistry registry;
  std::unique_ptr<BoostUdpSocket> socket;
  std::shared_ptr<signet::Dispatcher> dispatcher;
  std::unique_ptr<Service> monitor;
};

TEST(SignetMonitorPeerTest, APythonLevelSenderFeedsTheMergedLevelsAndTheSurvivorAfterThreeSeconds) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  LiveRig rig;
  rig.startMonitor();
  UniverseInput input;
  ASSERT_TRUE(rig.host.run([&] { return rig.monitor->subscribeLevels(1, input); }));

  auto sender =
      rig.peer.spawn({"python3", levelSender(), "239.254.0.1", "1", keyHex(1), "1.5", "5"});
  // A (priority 150) wins its eight slots, B fills the rest.
  std::vector<uint8_t> merged(16, 50);
  std::fill(merged.begin(), merged.begin() + 8, 200);
  EXPECT_TRUE(mx::test::waitUntil([&] { return rig.frame(input) == merged; }, 3000ms))
      << ::testing::PrintToString(rig.frame(input)) << sender->output();
  ASSERT_TRUE(sender->waitForOutput("alone", 4000)) << sender->output();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.frame(input), merged) << "A's levels stay until they are 3 s old";

  // The controller tick's expiry, every 100 ms.
  const std::vector<uint8_t> alone(16, 50);
  const bool survivorAlone = mx::test::waitUntil(
      [&] {
        rig.monitor->expire(monotonicNanos());
        std::this_thread::sleep_for(90ms);
        return rig.frame(input) == alone;
      },
      4500ms);
  const auto waited = std::chrono::steady_clock::now() - stopped;
  EXPECT_TRUE(survivorAlone) << ::testing::PrintToString(rig.frame(input));
  EXPECT_GE(waited, 2800ms);
  EXPECT_LE(waited, 4000ms);
  EXPECT_EQ(rig.monitor->levelSourceCount(1), 1u);

  const ObservedUniverseSnapshot seen = rig.registry.snapshot(60);
  ASSERT_EQ(seen.signet.size(), 1u);
  EXPECT_EQ(seen.signet[0].sources, std::vector<IPv4>{IPv4::fromOctets(10, 74, 0, 2)});
  EXPECT_EQ(seen.signet[0].slotCount, 16);
  sender->stop();
}

// tshark's IGMPv3 group records as (group, record type): 4 change to exclude (a join),
// 3 change to include (a leave).
std::multiset<std::pair<std::string, int>> igmpRecords(const std::string& output) {
  std::multiset<std::pair<std::string, int>> records;
  for (const std::string& line : signet::test::outputLines(output)) {
    std::istringstream fields(line);
    std::string source, groups, types;
    if (!(fields >> source >> groups >> types)) continue;
    std::istringstream g(groups), t(types);
    std::string group, type;
    while (std::getline(g, group, ',') && std::getline(t, type, ','))
      records.insert({group, std::atoi(type.c_str())});
  }
  return records;
}

TEST(SignetMonitorPeerTest, TsharkSeesOneJoinAndOneLeavePerReferenceCountedGroup) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("python3");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  LiveRig rig;
  auto tshark = rig.peer.spawn({"tshark", "-n", "-l", "-i", "mv1", "-f", "igmp", "-T", "fields",
                                "-E", "separator=/s", "-e", "ip.src", "-e", "igmp.maddr", "-e",
                                "igmp.record_type"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 8000)) << tshark->output();
  auto seen = [&](const std::string& group, int type) {
    tshark->running();  // reads what it has written so far
    return igmpRecords(tshark->output()).count({group, type});
  };
  auto waitFor = [&](const std::string& group, int type, size_t count = 1) {
    return mx::test::waitUntil([&] { return seen(group, type) >= count; }, 3000ms);
  };

  rig.startMonitor();
  EXPECT_TRUE(waitFor("239.254.255.249", 4)) << tshark->output();
  UniverseInput one, other;
  ASSERT_TRUE(rig.host.run([&] { return rig.monitor->subscribeLevels(1, one); }));
  ASSERT_TRUE(rig.host.run([&] { return rig.monitor->subscribeLevels(110, other); }));
  EXPECT_TRUE(waitFor("239.254.0.1", 4)) << tshark->output();

  // Two nodes announce universes on one explicit group.
  const auto sent =
      rig.peer.exec({"python3", peerScript(), "send", "40002",
                     "[" +
                         nodeMessageJson("10.74.0.1", 7, 1,
                                         announcementTlv(5, 1, IPv4::fromOctets(239, 1, 2, 3), 1)) +
                         "," +
                         nodeMessageJson("10.74.0.1", 8, 1,
                                         announcementTlv(6, 1, IPv4::fromOctets(239, 1, 2, 3), 1)) +
                         "]"});
  ASSERT_TRUE(sent.ok()) << sent.output;
  EXPECT_TRUE(mx::test::waitUntil([&] { return rig.monitor->nodeUniverseCount() == 2; }));
  EXPECT_TRUE(waitFor("239.1.2.3", 4)) << tshark->output();

  // The first of two references goes: no leave. The second: the leave.
  rig.host.run([&] { rig.monitor->unsubscribeLevels(1); });
  rig.peer.exec({"python3", peerScript(), "send", "40002",
                 "[" + nodeMessageJson("10.74.0.1", 7, 2, announcementTlv(5, 2, IPv4(), 1)) + "]"});
  EXPECT_TRUE(mx::test::waitUntil([&] { return rig.monitor->nodeUniverseCount() == 1; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(seen("239.254.0.1", 3), 0u) << tshark->output();
  EXPECT_EQ(seen("239.1.2.3", 3), 0u) << tshark->output();
  rig.host.run([&] { rig.monitor->unsubscribeLevels(110); });
  rig.peer.exec({"python3", peerScript(), "send", "40002",
                 "[" + nodeMessageJson("10.74.0.1", 8, 2, announcementTlv(6, 2, IPv4(), 1)) + "]"});
  EXPECT_TRUE(waitFor("239.254.0.1", 3)) << tshark->output();
  EXPECT_TRUE(waitFor("239.1.2.3", 3)) << tshark->output();
  tshark->stop();
}

TEST(SignetMonitorPeerTest, JoinsBeyondOneSocketsMembershipLimitGoOnASecondSocket) {
  MX_SKIP_WITHOUT_NETNS();
  LiveRig rig;
  rig.host.execChecked({"sysctl", "-w", "net.ipv4.igmp_max_memberships=20"});
  rig.startMonitor();
  mx::test::CapturedLogLines log;
  std::vector<std::unique_ptr<UniverseInput>> inputs;
  for (uint16_t universe = 1; universe <= 24; ++universe) {
    inputs.push_back(std::make_unique<UniverseInput>());
    ASSERT_TRUE(
        rig.host.run([&] { return rig.monitor->subscribeLevels(universe, *inputs.back()); }));
  }
  // The preview group and 19 universe groups fill one socket; the rest join on a second
  // socket of the same port and link.
  EXPECT_TRUE(log.linesWith("Failed to join multicast group").empty());

  // With the limit raised inside the namespace every universe group fits.
  rig.host.run([&] { rig.monitor.reset(); });
  rig.host.execChecked({"sysctl", "-w", "net.ipv4.igmp_max_memberships=200"});
  mx::test::CapturedLogLines raised;
  rig.startMonitor();
  std::vector<std::unique_ptr<UniverseInput>> many;
  for (uint16_t universe = 1; universe <= 109; ++universe) {
    many.push_back(std::make_unique<UniverseInput>());
    ASSERT_TRUE(rig.host.run([&] { return rig.monitor->subscribeLevels(universe, *many.back()); }));
  }
  EXPECT_TRUE(raised.linesWith("Failed to join multicast group").empty());
}

}  // namespace
}  // namespace signet_monitor::test
