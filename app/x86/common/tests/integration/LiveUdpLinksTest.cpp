// The live sockets and the socket layer on a host with two network links: namespace "host"
// holds mxa0 (10.71.1.1/24) and mxb0 (10.71.2.1/24), joined by veth pairs to one peer
// namespace each (mxa1 10.71.1.2, mxb1 10.71.2.2). What leaves the host is checked with
// tshark in the peer namespaces. A second host carries two links on one interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "BoostUdpFactory.h"
#include "CapturedLogLines.h"
#include "InterfaceAwareUdpSocket.h"
#include "NetworkNamespace.h"
#include "OVSocketManager.h"
#include "OVX86NetworkLinkManager.h"
#include "SocketLayerFakes.h"
#include "UdpTestPeer.h"

namespace {

using mx::test::NetworkNamespace;
using udptest::Peer;
using udptest::Received;

constexpr uint16_t kPort = 6454;
constexpr int64_t kSecond = 1'000'000'000;

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IPv4::fromOctets(a, b, c, d).value();
}
const uint32_t kHostA = ip(10, 71, 1, 1);
const uint32_t kHostB = ip(10, 71, 2, 1);
const uint32_t kPeerA = ip(10, 71, 1, 2);
const uint32_t kPeerB = ip(10, 71, 2, 2);
const uint32_t kGroup = ip(239, 255, 0, 1);

void sendMulticastFrom(Peer& peer, uint32_t interfaceAddress) {
  in_addr outbound{htonl(interfaceAddress)};
  setsockopt(peer.fd(), IPPROTO_IP, IP_MULTICAST_IF, &outbound, sizeof(outbound));
}

// Rows "source,destination,ttl,udp length" of the UDP datagrams on the port, without the
// one-byte knocks.
std::vector<std::string> rowsOf(const std::string& output) {
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (std::count(line.begin(), line.end(), ',') == 3 && !line.ends_with(",9")) {
      rows.push_back(line);
    }
    start = end + 1;
  }
  return rows;
}

struct LinkSide {
  OVNetworkLinkInterface* link;
  uint32_t address;
};

// Waits for `count` datagrams of two bytes, the first naming the link each belongs to ('a'
// or 'b'), and checks that each arrived once, for that link.
std::vector<udptest::Datagram> awaitOnceOnItsLink(Received& received, size_t count, LinkSide a,
                                                  LinkSide b) {
  EXPECT_TRUE(received.waitFor(count)) << received.size() << " datagrams arrived";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto datagrams = received.all();
  EXPECT_EQ(datagrams.size(), count) << "a datagram was delivered on both links";
  for (const auto& datagram : datagrams) {
    SCOPED_TRACE(std::string(datagram.bytes.begin(), datagram.bytes.end()));
    EXPECT_EQ(datagram.bytes.size(), 2u);
    const LinkSide& side = datagram.bytes.at(0) == 'a' ? a : b;
    EXPECT_EQ(datagram.info.link, side.link);
    EXPECT_EQ(datagram.info.localIp, IPv4(side.address));
    EXPECT_FALSE(datagram.info.localIpKnown);
    EXPECT_EQ(datagram.info.localPort, kPort);
  }
  return datagrams;
}

class TwoLinkHost : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    bed = std::make_unique<mx::test::NetnsTestbed>();
    host = &bed->addNamespace("host");
    peerA = &bed->addNamespace("pa");
    peerB = &bed->addNamespace("pb");
    bed->addVethPair(*host, "mxa0", *peerA, "mxa1");
    bed->addVethPair(*host, "mxb0", *peerB, "mxb1");
    host->addAddress("mxa0", "10.71.1.1/24");
    host->addAddress("mxb0", "10.71.2.1/24");
    peerA->addAddress("mxa1", "10.71.1.2/24");
    peerB->addAddress("mxb1", "10.71.2.2/24");
    host->run([this] {
      links = std::make_unique<OVX86NetworkLinkManager>();
      findLinks();
    });
    ASSERT_NE(linkA, nullptr);
    ASSERT_NE(linkB, nullptr);
  }
  void TearDown() override {
    manager.reset();
    socket.reset();
    factory.reset();
    if (host) host->run([this] { links.reset(); });
    bed.reset();
  }

  void findLinks() {
    linkA = linkB = nullptr;
    for (auto* link : links->getAllLinks()) {
      if (link->getName() == "mxa0") linkA = link;
      if (link->getName() == "mxb0") linkB = link;
    }
  }
  // The host's one link manager re-reads the interfaces (in the host namespace).
  void updateLinks() {
    host->run([this] {
      links->updateNetworkLinks();
      findLinks();
    });
  }
  void openSocket() {
    factory = std::make_unique<BoostUdpFactory>();
    manager = std::make_unique<OVSocketManager>(*factory, SocketBindingMode::PerLink,
                                                [this] { return now.load(); });
    manager->setBindFailureCallback([this](uint16_t port, const std::string& message) {
      std::lock_guard lock(eventsMutex);
      events.push_back("failed " + std::to_string(port) + " " + message);
    });
    manager->setBindRecoveredCallback([this](uint16_t port) {
      std::lock_guard lock(eventsMutex);
      events.push_back("recovered " + std::to_string(port));
    });
    manager->setPortSharedCallback([this](uint16_t port, bool shared) {
      std::lock_guard lock(eventsMutex);
      events.push_back((shared ? "shared " : "alone ") + std::to_string(port));
    });
    host->run([this] {
      udp = manager->openUdpSocket(kPort);
      udp->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        received.add(info, bytes);
      });
    });
    ASSERT_NE(udp, nullptr);
  }
  void tick() {
    host->run([this] { manager->refreshBindings(); });
  }
  std::vector<OVNetworkLinkInterface*> boundLinks() {
    return static_cast<InterfaceAwareUdpSocket*>(udp)->boundLinks();
  }
  bool hasEvent(const std::string& prefix) {
    std::lock_guard lock(eventsMutex);
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& event) { return event.rfind(prefix, 0) == 0; });
  }
  std::unique_ptr<Peer> peerIn(NetworkNamespace& ns, uint16_t port = 0) {
    return ns.run([port] { return std::make_unique<Peer>(INADDR_ANY, port); });
  }

  mx::test::CapturedLogLines log;
  std::unique_ptr<mx::test::NetnsTestbed> bed;
  NetworkNamespace* host = nullptr;
  NetworkNamespace* peerA = nullptr;
  NetworkNamespace* peerB = nullptr;
  std::unique_ptr<OVX86NetworkLinkManager> links;
  OVNetworkLinkInterface* linkA = nullptr;
  OVNetworkLinkInterface* linkB = nullptr;
  std::atomic<int64_t> now{0};
  std::unique_ptr<BoostUdpFactory> factory;
  std::unique_ptr<OVSocketManager> manager;
  std::unique_ptr<InterfaceAwareUdpSocket> socket;
  OVUdpSocket* udp = nullptr;
  Received received;
  std::mutex eventsMutex;
  std::vector<std::string> events;
};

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

TEST_F(TwoLinkHost, SendsLeaveThroughTheirLinkFromItsAddressWithTheMulticastTtl) {
  if (mx::test::runProcess({"tshark", "--version"}).exitCode != 0) {
    GTEST_SKIP() << "tshark is not installed";
  }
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

TEST_F(TwoLinkHost, AnotherProcessOnThePortIsReportedByThePortSharingRefresh) {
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
