// The DMX universe monitor's taps on the whole controller, fed by olad in a second network
// namespace: DMX that ola_streaming_client sends over Art-Net (always broadcast) and over sACN
// reaches the taps as sent; tshark there sees our IGMP join of the sACN group at the first
// tap and the leave after the last; a python3 ArtPoll from there is answered with our node's
// published port "Art-Net 1" at bind index 2 while it is tapped, and without it afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DmxMonitorPeerFakes.h"
#include "DmxUniverseMonitor.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVController.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "WaitUntil.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using mx::test::waitUntil;

const IPv4 kTapsOurIp = IPv4::fromOctets(10, 74, 0, 1);
const char* const kArtNetTopic = "network/dmx-universe/artnet/1";
const char* const kSacnTopic = "network/dmx-universe/sacn/1";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether one of the lines of `text` starts with `start`.
bool hasLineStarting(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

using dmx_test::Broadcaster;
using dmx_test::Subscriptions;

// An ArtPoll written from the Art-Net 4 standard, sent from the wildcard address of port 6454
// to our controller; prints "<bind index> <short name>" for each ArtPollReply from it.
const char* const kArtPollProbe = R"(
import socket, struct, sys, time
target = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 6454))
poll = b"Art-Net\x00" + struct.pack("<H", 0x2000) + struct.pack(">H", 14) + bytes([0, 0])
s.sendto(poll, (target, 6454))
end = time.time() + 2.5
while time.time() < end:
    s.settimeout(max(0.05, end - time.time()))
    try:
        data, (ip, port) = s.recvfrom(2048)
    except socket.timeout:
        break
    if ip != target or len(data) < 212 or data[:8] != b"Art-Net\x00":
        continue
    if struct.unpack("<H", data[8:10])[0] != 0x2100:
        continue
    name = data[26:44].split(b"\x00")[0].decode("ascii", "replace")
    print(data[211], name)
)";

// IGMP reports of our address for 239.255.0.1: "join" or "leave" in the order captured.
std::vector<std::string> igmpEvents(mx::test::BackgroundProcess& tshark) {
  tshark.waitForOutput("\x01", 50);
  std::vector<std::string> events;
  std::istringstream lines(tshark.output());
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '|')) fields.push_back(field);
    if (fields.size() < 4 || fields[0] != "10.74.0.1" || !has(fields[3], "239.255.0.1")) continue;
    // IGMPv2: 0x16 report, 0x17 leave. IGMPv3 (0x22): record 4 (to exclude) joins, 3 leaves.
    const std::string& type = fields[1];
    const std::string& record = fields[2];
    if (type == "0x16" || type == "0x00000016" || record == "4" || record.starts_with("4,"))
      events.push_back("join");
    else if (type == "0x17" || type == "0x00000017" || record == "3" || record.starts_with("3,"))
      events.push_back("leave");
  }
  return events;
}

TEST(OVControllerTapsOlaPeerTest, OladDmxReachesTheTapsAndTheTappedPortIsPublished) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_streaming_client");
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.74.0.1/24");
  peer.addAddress("veth-o", "10.74.0.2/24");

  auto tshark = peer.spawn({"tshark", "-l", "-n", "-i", "veth-o", "-f", "igmp", "-T", "fields",
                            "-E", "separator=|", "-e", "ip.src", "-e", "igmp.type", "-e",
                            "igmp.record_type", "-e", "igmp.maddr"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  auto ola = std::make_unique<mx::test::OlaPeer>(peer, [] {
    mx::test::OlaPeerOptions options;
    options.artnetIp = "10.74.0.2";
    options.artnetAlwaysBroadcast = true;
    options.e131Ip = "10.74.0.2";
    return options;
  }());
  ola->patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1);
  ola->patchChecked(mx::test::OlaPeer::kE131Device, 0, 1);

  controller_test::LiveController controller(ours, "veth-m", kTapsOurIp);
  Subscriptions subscriptions;
  Broadcaster broadcaster;
  std::unique_ptr<DmxUniverseMonitor> monitor;
  // Let the tick bind the sockets to the link before the first tap.
  ASSERT_TRUE(waitUntil([&] { return controller->socketManager().findSocket(5568) != nullptr; },
                        std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  monitor = std::make_unique<DmxUniverseMonitor>(
      DmxUniverseMonitor::Collaborators{nullptr, &controller->tickLockedTaps(), &subscriptions,
                                        &broadcaster, nullptr, nullptr},
      DmxUniverseMonitor::Options{});
  subscriptions.set({kArtNetTopic, kSacnTopic});
  ASSERT_TRUE(monitor->subscribe(kArtNetTopic, "s1").ok);
  ASSERT_TRUE(monitor->subscribe(kSacnTopic, "s1").ok);

  const std::vector<int> levels = {1, 2, 3, 255};
  const auto sendLevels = [&] {
    return ola->client({"ola_streaming_client", "-u", "1", "-d", "1,2,3,255"});
  };
  ASSERT_TRUE(sendLevels().ok()) << ola->log();
  const bool both = waitUntil(
      [&] {
        sendLevels();
        monitor->runPass();
        return broadcaster.carried("artnet", levels) && broadcaster.carried("sacn", levels);
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(both) << "Art-Net " << broadcaster.carried("artnet", levels) << ", sACN "
                    << broadcaster.carried("sacn", levels) << "\n"
                    << ola->log();
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto events = igmpEvents(*tshark);
        return !events.empty() && events.front() == "join";
      },
      std::chrono::seconds(5)))
      << tshark->output();

  // olad holds UDP 6454 in its namespace: the python3 poller takes it once olad is gone.
  ola.reset();
  const auto artPoll = [&] { return peer.exec({"python3", "-c", kArtPollProbe, "10.74.0.1"}); };
  const mx::test::ProcessResult tapped = artPoll();
  ASSERT_TRUE(tapped.ok()) << tapped.output;
  EXPECT_TRUE(hasLineStarting(tapped.output, "1 ")) << tapped.output;
  EXPECT_TRUE(has(tapped.output, "2 Art-Net 1\n")) << tapped.output;

  // Nobody watches any more: the monitor drops both taps, the last one leaves the group.
  subscriptions.set({});
  monitor->runPass();
  EXPECT_EQ(controller->universeManager().findOwner({UniverseAddress::SacnInputKind, 0, 1}),
            nullptr);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto events = igmpEvents(*tshark);
        return !events.empty() && events.back() == "leave";
      },
      std::chrono::seconds(5)))
      << tshark->output();
  const mx::test::ProcessResult untapped = artPoll();
  ASSERT_TRUE(untapped.ok()) << untapped.output;
  EXPECT_TRUE(hasLineStarting(untapped.output, "1 ")) << untapped.output;
  EXPECT_FALSE(hasLineStarting(untapped.output, "2 ")) << untapped.output;
}

}  // namespace
