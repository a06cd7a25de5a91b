// The live sockets on a host with two links (TwoLinkHost.h), checked against programs nobody
// here wrote: tshark captures what leaves the host, python3 holds the port from another process.

#include <gtest/gtest.h>

#include <thread>

#include "ProcessRunner.h"
#include "TwoLinkHost.h"

namespace {

using namespace livelinks;

TEST_F(TwoLinkHost, SendsLeaveThroughTheirLinkFromItsAddressWithTheMulticastTtl) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  openSocket();
  const std::vector<std::string> fields{"-T", "fields", "-E", "separator=,", "-e", "ip.src",
                                        "-e", "ip.dst", "-e", "ip.ttl",      "-e", "udp.length"};
  auto capture = [&](NetworkNamespace& ns, const std::string& interface) {
    std::vector<std::string> argv{"tshark", "-n", "-l", "-i", interface, "-f", "udp port 6454"};
    argv.insert(argv.end(), fields.begin(), fields.end());
    auto tshark = ns.spawn(argv);
    EXPECT_TRUE(tshark->waitForOutput("Capturing on", 30000)) << tshark->output();
    return tshark;
  };
  auto onA = capture(*peerA, "mxa1");
  auto onB = capture(*peerB, "mxb1");
  // tshark reports that it captures a moment before it sees packets: knock until it does.
  // The knocks carry one byte (UDP length 9) and are left out of the rows.
  auto knock = [&](mx::test::BackgroundProcess& tshark, uint32_t peer,
                   OVNetworkLinkInterface* link) {
    for (int i = 0; i < 100; ++i) {
      host->run([&] { udp->sendPacket(IPv4(peer), kPort, std::vector<uint8_t>(1), link); });
      if (tshark.waitForOutput(",9\n", 200)) return true;
    }
    return false;
  };
  ASSERT_TRUE(knock(*onA, kPeerA, linkA)) << onA->output();
  ASSERT_TRUE(knock(*onB, kPeerB, linkB)) << onB->output();

  host->run([this] {
    EXPECT_TRUE(udp->sendPacketWithMulticastTtl(IPv4(kGroup), kPort, std::vector<uint8_t>(10), 7));
    EXPECT_TRUE(udp->sendPacket(IPv4(kPeerA), kPort, std::vector<uint8_t>(20), linkA));
    EXPECT_TRUE(udp->sendPacket(IPv4(0xFFFFFFFF), kPort, std::vector<uint8_t>(30)));
  });
  EXPECT_TRUE(onA->waitForOutput("10.71.1.1,255.255.255.255,64,38", 20000)) << onA->output();
  EXPECT_TRUE(onB->waitForOutput("10.71.2.1,255.255.255.255,64,38", 20000)) << onB->output();
  auto rowsA = rowsOf(onA->stop().output);
  auto rowsB = rowsOf(onB->stop().output);
  EXPECT_EQ(rowsA,
            (std::vector<std::string>{"10.71.1.1,239.255.0.1,7,18", "10.71.1.1,10.71.1.2,64,28",
                                      "10.71.1.1,255.255.255.255,64,38"}));
  EXPECT_EQ(rowsB, (std::vector<std::string>{"10.71.2.1,239.255.0.1,7,18",
                                             "10.71.2.1,255.255.255.255,64,38"}));
}

TEST_F(TwoLinkHost, AnotherProcessOnThePortIsReportedByThePortSharingRefresh) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  openSocket();
  EXPECT_FALSE(hasEvent("shared"));
  auto other = host->spawn({"python3", "-c",
                            "import socket, time\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('0.0.0.0', 6454))\n"
                            "print('bound', flush=True)\n"
                            "time.sleep(60)\n"});
  ASSERT_TRUE(other->waitForOutput("bound", 10000)) << other->output();

  // The owner table is re-read at most every 2 s, so ask until it has been.
  auto refreshUntil = [&](const std::string& event) {
    for (int i = 0; i < 40 && !hasEvent(event); ++i) {
      now += 3 * kSecond;
      tick();
      if (!hasEvent(event)) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return hasEvent(event);
  };
  EXPECT_TRUE(refreshUntil("shared 6454"));
  other->stop();
  EXPECT_TRUE(refreshUntil("alone 6454"));
}

}  // namespace
