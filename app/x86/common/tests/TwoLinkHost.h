#pragma once

// A host with two network links for the live socket tests: namespace "host" holds mxa0
// (10.71.1.1/24) and mxb0 (10.71.2.1/24), joined by veth pairs to one peer namespace each (mxa1
// 10.71.1.2, mxb1 10.71.2.2).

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

namespace livelinks {

using mx::test::NetworkNamespace;
using udptest::Peer;
using udptest::Received;

inline constexpr uint16_t kPort = 6454;
inline constexpr int64_t kSecond = 1'000'000'000;

inline uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IPv4::fromOctets(a, b, c, d).value();
}
inline const uint32_t kHostA = ip(10, 71, 1, 1);
inline const uint32_t kHostB = ip(10, 71, 2, 1);
inline const uint32_t kPeerA = ip(10, 71, 1, 2);
inline const uint32_t kPeerB = ip(10, 71, 2, 2);
inline const uint32_t kGroup = ip(239, 255, 0, 1);

inline void sendMulticastFrom(Peer& peer, uint32_t interfaceAddress) {
  in_addr outbound{htonl(interfaceAddress)};
  setsockopt(peer.fd(), IPPROTO_IP, IP_MULTICAST_IF, &outbound, sizeof(outbound));
}

// Rows "source,destination,ttl,udp length" of the UDP datagrams on the port, without the
// one-byte knocks.
inline std::vector<std::string> rowsOf(const std::string& output) {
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
inline std::vector<udptest::Datagram> awaitOnceOnItsLink(Received& received, size_t count,
                                                         LinkSide a, LinkSide b) {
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

}  // namespace livelinks
