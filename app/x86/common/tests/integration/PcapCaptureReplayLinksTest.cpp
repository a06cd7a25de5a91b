// Capture through the live sockets on a host with two network links, then replay: namespace
// "host" holds mxc0 (10.72.1.1/24) and mxd0 (10.72.2.1/24), each joined by a veth pair to a
// peer namespace (10.72.1.2, 10.72.2.2). The socket layer binds one capturing socket per link,
// so each link gets its own file, and the replay of a file gives back the datagrams that
// link's socket received (unicast, broadcast and group), not those it sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "CapturedLogLines.h"
#include "NetworkNamespace.h"
#include "OVConfig.h"
#include "OVSocketManager.h"
#include "OVX86NetworkLinkManager.h"
#include "PcapReplayFactory.h"
#include "PcapTestFiles.h"
#include "ServerSocketFactories.h"
#include "SimplePcapReader.h"
#include "UdpTestPeer.h"

namespace {

using udptest::Peer;
using udptest::Received;

constexpr uint16_t kPort = 6454;

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IPv4::fromOctets(a, b, c, d).value();
}
const uint32_t kHostA = ip(10, 72, 1, 1);
const uint32_t kHostB = ip(10, 72, 2, 1);
const uint32_t kPeerA = ip(10, 72, 1, 2);
const uint32_t kPeerB = ip(10, 72, 2, 2);
const uint32_t kGroup = ip(239, 255, 0, 9);

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> sortedTexts(Received& received) {
  std::vector<std::string> out;
  for (const auto& datagram : received.all()) out.push_back(text(datagram.bytes));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CaptureAndReplay, ReplayOfEachLinksFileGivesBackWhatThatLinkReceived) {
  MX_SKIP_WITHOUT_NETNS();
  mx::test::CapturedLogLines log;
  pcaptest::ScratchFolder folder{"links"};
  mx::test::NetnsTestbed bed;
  auto& host = bed.addNamespace("host");
  auto& peerA = bed.addNamespace("pa");
  auto& peerB = bed.addNamespace("pb");
  bed.addVethPair(host, "mxc0", peerA, "mxc1");
  bed.addVethPair(host, "mxd0", peerB, "mxd1");
  host.addAddress("mxc0", "10.72.1.1/24");
  host.addAddress("mxd0", "10.72.2.1/24");
  peerA.addAddress("mxc1", "10.72.1.2/24");
  peerB.addAddress("mxd1", "10.72.2.2/24");
  OVConfig::instance().configurePacketCapture(true, folder.path().string().c_str(), "veth-1");

  std::unique_ptr<OVX86NetworkLinkManager> links;
  std::unique_ptr<UdpSocketFactory> factory;
  std::unique_ptr<OVSocketManager> manager;
  OVUdpSocket* udp = nullptr;
  Received live;
  host.run([&] {
    links = std::make_unique<OVX86NetworkLinkManager>();
    factory = makeLiveUdpSocketFactory();
    manager = std::make_unique<OVSocketManager>(*factory, SocketBindingMode::PerLink);
    udp = manager->openUdpSocket(kPort);
    ASSERT_NE(udp, nullptr);
    udp->setReceiveHandler(
        [&](ConnectionInfo& info, std::span<const uint8_t> bytes) { live.add(info, bytes); });
    udp->subscribeMulticast(IPv4(kGroup));
  });
  ASSERT_EQ(static_cast<InterfaceAwareUdpSocket*>(udp)->boundLinks().size(), 2u);

  auto fromA = peerA.run([] { return std::make_unique<Peer>(INADDR_ANY); });
  auto fromB = peerB.run([] { return std::make_unique<Peer>(INADDR_ANY); });
  in_addr outbound{htonl(kPeerA)};
  setsockopt(fromA->fd(), IPPROTO_IP, IP_MULTICAST_IF, &outbound, sizeof(outbound));
  fromA->send(kHostA, kPort, {'a', '-', 'u', 'n', 'i'});
  fromA->send(ip(10, 72, 1, 255), kPort, {'a', '-', 'b', 'c', 'a', 's', 't'});
  fromA->send(kGroup, kPort, {'a', '-', 'g', 'r', 'o', 'u', 'p'});
  fromB->send(kHostB, kPort, {'b', '-', 'u', 'n', 'i'});
  fromB->send(ip(10, 72, 2, 255), kPort, {'b', '-', 'b', 'c', 'a', 's', 't'});
  ASSERT_TRUE(live.waitFor(5)) << live.size() << " datagrams arrived";
  host.run([&] {
    // One reply out of each link: recorded in that link's file, never replayed.
    for (auto* link : static_cast<InterfaceAwareUdpSocket*>(udp)->boundLinks()) {
      const bool onA = link->getIp() == IPv4(kHostA);
      EXPECT_TRUE(udp->sendPacket(IPv4(onA ? kPeerA : kPeerB), onA ? fromA->port() : fromB->port(),
                                  std::vector<uint8_t>{'r'}, link));
    }
    manager->closeAll();
    manager.reset();
    factory.reset();
    links.reset();
  });

  const auto fileA = folder / "nimbrel_udp-veth-1_port6454_link10.72.1.1.pcap";
  const auto fileB = folder / "nimbrel_udp-veth-1_port6454_link10.72.2.1.pcap";
  struct Expected {
    std::filesystem::path file;
    uint32_t peer;
    uint16_t peerPort;
    std::vector<std::string> received;
  };
  const std::vector<Expected> expected = {
      {fileA, kPeerA, fromA->port(), {"a-bcast", "a-group", "a-uni"}},
      {fileB, kPeerB, fromB->port(), {"b-bcast", "b-uni"}},
  };
  for (const auto& side : expected) {
    SCOPED_TRACE(side.file.string());
    SimplePcapReader reader;
    ASSERT_TRUE(reader.open(side.file));
    const auto recorded = reader.readAllPackets();
    ASSERT_EQ(recorded.size(), side.received.size() + 1);
    EXPECT_EQ(text(recorded.back().payload), "r");
    EXPECT_EQ(recorded.back().destinationIp, side.peer);

    log.take();
    PcapReplayFactory replay(side.file.string(), 1000.0);
    OVUdpSocket& socket = replay.createSocket();
    Received replayed;
    socket.setReceiveHandler(
        [&](ConnectionInfo& info, std::span<const uint8_t> bytes) { replayed.add(info, bytes); });
    socket.open(kPort);
    const std::string finished = "Processed " + std::to_string(side.received.size()) + " packets";
    for (int i = 0; i < 1000 && log.linesWith(finished).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log.linesWith(finished).size(), 1u);
    EXPECT_EQ(sortedTexts(replayed), side.received);
    for (const auto& datagram : replayed.all()) {
      EXPECT_EQ(datagram.info.sourceIp, IPv4(side.peer));
      EXPECT_EQ(datagram.info.sourcePort, side.peerPort);
    }
    socket.close();
  }
  OVConfig::instance().configurePacketCapture(false, "", "");
}

}  // namespace
