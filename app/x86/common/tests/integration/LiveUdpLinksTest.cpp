// The live sockets and the socket layer on a host with two network links (TwoLinkHost.h). A
// second host carries two links on one interface. What leaves the host is checked with tshark
// in tests/peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "TwoLinkHost.h"

namespace {

using namespace livelinks;

TEST_F(TwoLinkHost, EachLinkReceivesUnicastBroadcastAndItsMulticastWithItsOwnConnectionInfo) {
  openSocket();
  host->run([this] { udp->subscribeMulticast(IPv4(kGroup)); });
  EXPECT_EQ(boundLinks(), (std::vector<OVNetworkLinkInterface*>{linkA, linkB}));

  auto fromA = peerIn(*peerA);
  auto fromB = peerIn(*peerB);
  sendMulticastFrom(*fromA, kPeerA);
  sendMulticastFrom(*fromB, kPeerB);
  fromA->send(kHostA, kPort, {});  // a zero-length datagram first: it must not stall the link
  fromA->send(kHostA, kPort, {'a', 'u'});
  fromA->send(ip(10, 71, 1, 255), kPort, {'a', 'b'});
  fromA->send(kGroup, kPort, {'a', 'm'});
  fromB->send(kHostB, kPort, {'b', 'u'});
  fromB->send(ip(10, 71, 2, 255), kPort, {'b', 'b'});
  fromB->send(kGroup, kPort, {'b', 'm'});
  // Markers last: anything delivered twice would have arrived before them.
  fromA->send(kHostA, kPort, {'a', 'z'});
  fromB->send(kHostB, kPort, {'b', 'z'});
  for (const auto& datagram : awaitOnceOnItsLink(received, 8, {linkA, kHostA}, {linkB, kHostB})) {
    const bool onA = datagram.bytes[0] == 'a';
    EXPECT_EQ(datagram.info.sourceIp, IPv4(onA ? kPeerA : kPeerB));
    EXPECT_EQ(datagram.info.sourcePort, onA ? fromA->port() : fromB->port());
  }
}

// The kernel lets one socket join 20 groups: a 64-universe sACN show joins 64 on one link,
// and each group, broadcast and unicast datagram still arrives once. Leaving a group on an
// extra socket stops it.
TEST_F(TwoLinkHost, SixtyFourGroupsOnOneLinkEachArriveOnce) {
  openSocket();
  constexpr uint32_t kGroups = 64;
  host->run([this] {
    for (uint32_t i = 1; i <= kGroups; ++i) udp->subscribeMulticast(IPv4(ip(239, 255, 0, 0) + i));
  });
  EXPECT_EQ(fakes::countLines(log, "Failed to join multicast group"), 0u);
  auto fromA = peerIn(*peerA);
  sendMulticastFrom(*fromA, kPeerA);
  for (uint32_t i = 1; i <= kGroups; ++i)
    fromA->send(ip(239, 255, 0, 0) + i, kPort, {'a', uint8_t(i)});
  fromA->send(ip(10, 71, 1, 255), kPort, {'a', 'b'});
  fromA->send(kHostA, kPort, {'a', 'u'});
  fromA->send(kHostA, kPort, {'a', 'z'});
  auto datagrams = awaitOnceOnItsLink(received, kGroups + 3, {linkA, kHostA}, {linkB, kHostB});
  std::set<std::vector<uint8_t>> distinct;
  for (const auto& datagram : datagrams) distinct.insert(datagram.bytes);
  EXPECT_EQ(distinct.size(), kGroups + 3);

  host->run([this] { udp->unsubscribeMulticast(IPv4(ip(239, 255, 0, 0) + kGroups)); });
  EXPECT_EQ(fakes::countLines(log, "Failed to leave multicast group"), 0u);
  received.clear();
  fromA->send(ip(239, 255, 0, 0) + kGroups, kPort, {'a', 'x'});
  fromA->send(kHostA, kPort, {'a', 'y'});
  ASSERT_TRUE(received.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.all()[0].bytes, (std::vector<uint8_t>{'a', 'y'}));
}

TEST_F(TwoLinkHost, AddedRemovedAndReaddressedLinksAreReconciledByTheNextTick) {
  host->removeAddress("mxb0", "10.71.2.1/24");
  updateLinks();
  openSocket();
  EXPECT_EQ(boundLinks(), std::vector<OVNetworkLinkInterface*>{linkA});

  host->addAddress("mxb0", "10.71.2.1/24");
  updateLinks();
  tick();
  EXPECT_EQ(boundLinks(), (std::vector<OVNetworkLinkInterface*>{linkA, linkB}));
  auto fromB = peerIn(*peerB);
  fromB->send(kHostB, kPort, {'b'});
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(received.all()[0].info.link, linkB);

  host->removeAddress("mxa0", "10.71.1.1/24");
  host->addAddress("mxa0", "10.71.1.5/24");
  updateLinks();
  tick();
  EXPECT_EQ(linkA->getIp(), IPv4(ip(10, 71, 1, 5)));
  auto fromA = peerIn(*peerA);
  fromA->send(ip(10, 71, 1, 5), kPort, {'a'});
  ASSERT_TRUE(received.waitFor(2));
  EXPECT_EQ(received.all()[1].info.link, linkA);
  EXPECT_EQ(received.all()[1].info.localIp, IPv4(ip(10, 71, 1, 5)));

  host->removeAddress("mxb0", "10.71.2.1/24");
  updateLinks();
  tick();
  EXPECT_EQ(boundLinks(), std::vector<OVNetworkLinkInterface*>{linkA});
}

TEST_F(TwoLinkHost, AFailedBindIsReportedRetriedAfterASecondAndItsRecoveryReported) {
  // A socket of the host that holds the port on link A without sharing it.
  int blocker = host->run([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "mxa0", 4);
    sockaddr_in any = udptest::address(INADDR_ANY, kPort);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    return fd;
  });
  openSocket();
  EXPECT_EQ(boundLinks(), std::vector<OVNetworkLinkInterface*>{linkB});
  EXPECT_TRUE(hasEvent("failed 6454 BoostUdpSocket::bind: Address already in use")) << [&] {
    std::string all;
    for (const auto& event : events) all += event + "; ";
    return all;
  }();
  EXPECT_EQ(
      fakes::countLines(log, "OVSocketManager deferred UDP bind for port 6454 and link 10.71.1.1"),
      1u);

  ::close(blocker);
  now = kSecond - 1;
  tick();
  EXPECT_FALSE(hasEvent("recovered"));
  now = kSecond;
  tick();
  EXPECT_EQ(boundLinks(), (std::vector<OVNetworkLinkInterface*>{linkA, linkB}));
  EXPECT_TRUE(hasEvent("recovered 6454"));
}

// Two links on one interface, as on rigs that carry 2.x/8 and a local subnet on one network
// card: mxa0 holds 10.71.1.1/24 and the alias 10.71.9.1/24 ("mxa0:1"); the peer's mxa1 holds
// 10.71.1.2/24 and 10.71.9.2/24.
class AliasedInterfaceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    bed = std::make_unique<mx::test::NetnsTestbed>();
    host = &bed->addNamespace("host");
    peer = &bed->addNamespace("peer");
    bed->addVethPair(*host, "mxa0", *peer, "mxa1");
    host->addAddress("mxa0", "10.71.1.1/24");
    host->ip({"addr", "add", "10.71.9.1/24", "brd", "+", "dev", "mxa0", "label", "mxa0:1"});
    peer->addAddress("mxa1", "10.71.1.2/24");
    peer->addAddress("mxa1", "10.71.9.2/24");
    const IPv4 mask = IPv4::fromOctets(255, 255, 255, 0);
    linkA = &links.addLink("mxa0", IPv4(kHostA), mask);
    linkB = &links.addLink("mxa0:1", IPv4(kHostB), mask);
    host->run([this] {
      socket = std::make_unique<InterfaceAwareUdpSocket>(factory, kPort);
      socket->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        received.add(info, bytes);
      });
      socket->open(kPort);
      socket->subscribeMulticast(IPv4(kGroup));
    });
    fromA = peer->run([] { return std::make_unique<Peer>(kPeerA, 0); });
    fromB = peer->run([] { return std::make_unique<Peer>(kPeerB, 0); });
    sendMulticastFrom(*fromA, kPeerA);
    sendMulticastFrom(*fromB, kPeerB);
  }
  void TearDown() override {
    socket.reset();
    fromA.reset();
    fromB.reset();
    bed.reset();
  }

  static inline const uint32_t kHostA = ip(10, 71, 1, 1);
  static inline const uint32_t kHostB = ip(10, 71, 9, 1);
  static inline const uint32_t kPeerA = ip(10, 71, 1, 2);
  static inline const uint32_t kPeerB = ip(10, 71, 9, 2);

  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* linkA = nullptr;
  OVNetworkLinkInterface* linkB = nullptr;
  std::unique_ptr<mx::test::NetnsTestbed> bed;
  NetworkNamespace* host = nullptr;
  NetworkNamespace* peer = nullptr;
  BoostUdpFactory factory;
  std::unique_ptr<InterfaceAwareUdpSocket> socket;
  std::unique_ptr<Peer> fromA;
  std::unique_ptr<Peer> fromB;
  Received received;
};

// Each datagram's first byte names the link it belongs to.

TEST_F(AliasedInterfaceHost, EachLinkGetsItsUnicastAndEveryBroadcastOrGroupArrivesOnce) {
  ASSERT_EQ(socket->boundLinks(), (std::vector<OVNetworkLinkInterface*>{linkA, linkB}));
  fromA->send(kHostA, kPort, {'a', 'u'});
  fromB->send(kHostB, kPort, {'b', 'u'});
  fromA->send(kHostB, kPort, {'b', 'x'});  // to B's address from A's subnet
  fromA->send(ip(10, 71, 1, 255), kPort, {'a', 'd'});
  fromA->send(ip(10, 71, 9, 255), kPort, {'b', 'd'});  // directed to B's subnet
  fromA->send(0xFFFFFFFF, kPort, {'a', 'l'});          // limited: by the sender's subnet
  fromB->send(0xFFFFFFFF, kPort, {'b', 'l'});
  fromA->send(kGroup, kPort, {'a', 'm'});
  fromB->send(kGroup, kPort, {'b', 'm'});
  // Markers last: anything delivered twice would have arrived before them.
  fromA->send(kHostA, kPort, {'a', 'z'});
  fromB->send(kHostB, kPort, {'b', 'z'});
  awaitOnceOnItsLink(received, 11, {linkA, kHostA}, {linkB, kHostB});

  // Sends leave from the address of the link they name.
  host->run([this] {
    EXPECT_TRUE(socket->sendPacket(IPv4(kPeerA), fromA->port(), std::vector<uint8_t>{1}, linkA));
    EXPECT_TRUE(socket->sendPacket(IPv4(kPeerB), fromB->port(), std::vector<uint8_t>{2}, linkB));
  });
  uint32_t source = 0;
  EXPECT_EQ(fromA->receive(&source), std::vector<uint8_t>{1});
  EXPECT_EQ(source, kHostA);
  EXPECT_EQ(fromB->receive(&source), std::vector<uint8_t>{2});
  EXPECT_EQ(source, kHostB);
}

}  // namespace
