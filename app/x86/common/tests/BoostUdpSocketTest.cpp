#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "BoostUdpFactory.h"
#include "BoostUdpSocket.h"
#include "CapturedLogLines.h"
#include "InterfaceAwareUdpSocket.h"
#include "OVX86NetworkLink.h"
#include "PortOwnerSnapshot.h"
#include "SocketLayerFakes.h"
#include "UdpTestPeer.h"

namespace {

using udptest::Peer;
using udptest::Received;

constexpr uint32_t kLoopback = INADDR_LOOPBACK;

OVX86NetworkLink loopbackLink() {
  OVX86NetworkLink link;
  link.name = "lo";
  link.setIp(IPv4(kLoopback));
  link.setSubnetMask(IPv4::fromOctets(255, 0, 0, 0));
  return link;
}

std::vector<uint8_t> text(const std::string& value) { return {value.begin(), value.end()}; }

class LiveSocket : public ::testing::Test {
 protected:
  void openWithHandler(BoostUdpSocket& socket, OVNetworkLinkInterface* link = nullptr) {
    socket.setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> bytes) {
      received.add(info, bytes);
    });
    socket.open(udptest::freePort(), link);
  }

  mx::test::CapturedLogLines log;
  Received received;
  Peer peer;
};

TEST_F(LiveSocket, DeliversDatagramsWithWhereTheyCameFromAndSkipsEmptyOnes) {
  BoostUdpSocket socket;
  openWithHandler(socket);
  // A zero-length datagram at the head of the queue must not stall what follows it.
  peer.send(kLoopback, socket.localPort(), {});
  peer.send(kLoopback, socket.localPort(), text("abc"));
  peer.send(kLoopback, socket.localPort(), {});
  peer.send(kLoopback, socket.localPort(), text("de"));
  ASSERT_TRUE(received.waitFor(2));
  auto datagrams = received.all();
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].bytes, text("abc"));
  EXPECT_EQ(datagrams[1].bytes, text("de"));
  const ConnectionInfo& info = datagrams[0].info;
  EXPECT_EQ(info.sourceIp, IPv4(kLoopback));
  EXPECT_EQ(info.sourcePort, peer.port());
  EXPECT_EQ(info.localPort, socket.localPort());
  EXPECT_EQ(info.link, nullptr);
  EXPECT_EQ(info.localIp, IPv4()) << "a socket bound to no link reports no local address";
  EXPECT_FALSE(info.localIpKnown);
  EXPECT_EQ(info.destinationIp, IPv4(kLoopback));
  EXPECT_TRUE(info.destinationIsLocal);
}

TEST_F(LiveSocket, SocketOnALinkReportsTheLinkAndSendsFromItsAddress) {
  OVX86NetworkLink lo = loopbackLink();
  BoostUdpSocket socket;
  openWithHandler(socket, &lo);
  peer.send(kLoopback, socket.localPort(), text("ping"));
  ASSERT_TRUE(received.waitFor(1));
  const ConnectionInfo info = received.all()[0].info;
  EXPECT_EQ(info.link, &lo);
  EXPECT_EQ(info.localIp, IPv4(kLoopback));
  EXPECT_FALSE(info.localIpKnown);

  EXPECT_TRUE(socket.sendPacket(IPv4(kLoopback), peer.port(), text("pong"), &lo));
  uint32_t source = 0;
  EXPECT_EQ(peer.receive(&source), text("pong"));
  EXPECT_EQ(source, kLoopback);
  EXPECT_TRUE(socket.sendPacket(IPv4(kLoopback), peer.port(), text("any"))) << "no link named";
  EXPECT_EQ(peer.receive(), text("any"));
}

TEST_F(LiveSocket, RefusedSendsSendNothing) {
  OVX86NetworkLink lo = loopbackLink();
  OVX86NetworkLink other = loopbackLink();
  other.setIp(IPv4::fromOctets(127, 0, 0, 2));
  OVX86NetworkLink noMulticast = loopbackLink();
  noMulticast.usable = false;
  BoostUdpSocket onLink;
  openWithHandler(onLink, &lo);
  BoostUdpSocket unbound;
  unbound.open(0);

  EXPECT_FALSE(onLink.sendPacket(IPv4(), 6454, text("x"), &lo));
  EXPECT_EQ(
      fakes::countLines(log,
                        "BoostUdp::sendPacket refusing to send packet to0.0.0.0 port 6454 via "
                        "link 127.0.0.1"),
      1u);
  EXPECT_FALSE(onLink.sendPacket(IPv4(kLoopback), peer.port(), text("x"), &other));
  EXPECT_EQ(
      fakes::countLines(log,
                        "BoostUdpSocket::sendPacket requested link 127.0.0.2 on socket bound to "
                        "127.0.0.1"),
      1u);
  const IPv4 group = IPv4::fromOctets(239, 255, 0, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(unbound.sendPacket(group, 5568, text("x"), &noMulticast));
  }
  EXPECT_EQ(fakes::countLines(log, "Skipping multicast send: interface does not support multicast"),
            1u);
  EXPECT_EQ(fakes::countLines(log, "network.socket.multicast_interface_error"), 1u);
}

TEST_F(LiveSocket, RepeatedSendFailureIsWrittenOncePerMinuteWithTheSuppressedCount) {
  int64_t now = 0;
  BoostUdpSocket socket([&] { return now; });
  socket.open(0);
  const std::vector<uint8_t> tooLong(70000);  // EMSGSIZE on every send
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(socket.sendPacket(IPv4(kLoopback), peer.port(), tooLong));
  }
  EXPECT_EQ(fakes::countLines(log, "BoostUdpSocket::sendPacket failed sending 127.0.0.1:"), 1u);
  EXPECT_EQ(fakes::countLines(log, "\"UDP send failed\""), 1000u);
  EXPECT_EQ(fakes::countLines(log, "similar warnings suppressed"), 0u);

  now = BoostUdpSocket::kSendWarningIntervalNanos;
  EXPECT_FALSE(socket.sendPacket(IPv4(kLoopback), peer.port(), tooLong));
  std::vector<OVLogging::Record> lines;
  for (const auto& record : log.records()) {
    if (record.message.find("BoostUdpSocket::sendPacket failed sending") != std::string::npos) {
      lines.push_back(record);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  const std::string& last = lines.back().message;
  EXPECT_NE(last.find("Message too long (999 similar warnings suppressed)"), std::string::npos)
      << last;
  EXPECT_EQ(lines.back().function, "BoostUdpSocket::logSendFailure");

  // Another destination has a window of its own.
  EXPECT_FALSE(socket.sendPacket(IPv4(kLoopback), peer.port() + 1, tooLong));
  EXPECT_EQ(fakes::countLines(log, "BoostUdpSocket::sendPacket failed sending"), 3u);
}

TEST_F(LiveSocket, JoiningBeforeOpenIsRefusedAndNotRemembered) {
  BoostUdpSocket socket;
  socket.subscribeMulticast(IPv4::fromOctets(239, 255, 0, 1));
  EXPECT_EQ(fakes::countLines(log, "Failed to join multicast group 239.255.0.1 on link 0.0.0.0: "),
            1u);
  socket.open(0);
  EXPECT_EQ(fakes::countLines(log, "(re)join"), 0u) << "a refused join was joined again at open";
}

// A child process with a UDP socket on `port` (any-address) until destroyed.
class OtherProcessOnPort {
 public:
  explicit OtherProcessOnPort(uint16_t port) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in any = udptest::address(INADDR_ANY, port);
      char status = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 ? 'y' : 'n';
      (void)!::write(ready_[1], &status, 1);
      (void)!::read(release_[0], &status, 1);
      _exit(0);
    }
    char status = 0;
    bound_ = child_ > 0 && ::read(ready_[0], &status, 1) == 1 && status == 'y';
  }
  ~OtherProcessOnPort() {
    if (child_ > 0) {
      (void)!::write(release_[1], "x", 1);
      waitpid(child_, nullptr, 0);
    }
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool bound() const { return bound_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
  bool bound_ = false;
};

TEST_F(LiveSocket, PortSharingComesFromTheProbeAtOpenThenFromOtherProcesses) {
  int64_t now = 0;
  PortOwnerSnapshot owners("/proc", [&] { return now; });
  const uint16_t port = udptest::freePort();
  BoostUdpSocket first(nullptr, &owners);
  first.open(port);
  EXPECT_FALSE(first.isPortShared());
  BoostUdpSocket second(nullptr, &owners);
  second.open(port);
  EXPECT_TRUE(second.isPortShared()) << "the probe sees the first socket";
  EXPECT_FALSE(second.refreshPortShared()) << "our own sockets count as shared";

  {
    OtherProcessOnPort other(port);
    ASSERT_TRUE(other.bound());
    now += PortOwnerSnapshot::kRefreshIntervalNanos;
    EXPECT_TRUE(second.refreshPortShared());
    EXPECT_TRUE(second.isPortShared());
  }
  now += PortOwnerSnapshot::kRefreshIntervalNanos;
  EXPECT_FALSE(first.refreshPortShared());
}

// The controller tick asks this every few seconds: it must not wait on the scan of every
// process's descriptors, which takes tens of milliseconds on a busy host.
TEST_F(LiveSocket, PortSharingRefreshReadsOnlyOurOwnDescriptors) {
  int64_t now = 0;
  int scans = 0;
  PortOwnerSnapshot owners(
      "/proc", [&] { return now; },
      [&](const std::unordered_set<uint64_t>&) {
        ++scans;
        return std::unordered_map<uint64_t, uint32_t>{};
      });
  const uint16_t port = udptest::freePort();
  BoostUdpSocket first(nullptr, &owners);
  first.open(port);
  BoostUdpSocket second(nullptr, &owners);
  second.open(port);
  EXPECT_FALSE(second.refreshPortShared());
  {
    OtherProcessOnPort other(port);
    ASSERT_TRUE(other.bound());
    now += PortOwnerSnapshot::kRefreshIntervalNanos;
    EXPECT_TRUE(first.refreshPortShared());
  }
  now += PortOwnerSnapshot::kRefreshIntervalNanos;
  EXPECT_FALSE(first.refreshPortShared());
  EXPECT_EQ(scans, 0);
}

bool portIsFree(uint16_t port) {
  try {
    Peer exclusive(INADDR_ANY, port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The receive thread never closes the descriptors itself: a close or open on another thread
// could otherwise use (and wake) a descriptor number that meanwhile belongs to someone else.
// Whoever joins the thread closes them.
TEST_F(LiveSocket, ClosedFromItsOwnHandlerItStopsAndThePortIsFreedByTheNextClose) {
  BoostUdpSocket socket;
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) {
    calls++;
    socket.close();
    closed = true;
  });
  const uint16_t port = udptest::freePort();
  socket.open(port);
  peer.send(kLoopback, port, text("one"));
  peer.send(kLoopback, port, text("two"));
  while (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop end
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(portIsFree(port)) << "the receive thread closed the socket";
  socket.close();
  EXPECT_TRUE(portIsFree(port));

  // The same object opens again from another thread.
  socket.setReceiveHandler(
      [this](ConnectionInfo& info, std::span<const uint8_t> bytes) { received.add(info, bytes); });
  socket.open(port);
  peer.send(kLoopback, port, text("three"));
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(received.all()[0].bytes, text("three"));
}

// An idle socket's loop waits in the receive call itself: close must end that wait, not
// sit out the wait's time-out, and the socket must receive again after the next open.
TEST_F(LiveSocket, ClosedWhileWaitingForADatagramItStopsWithoutSittingOutTheWait) {
  BoostUdpSocket socket;
  openWithHandler(socket);
  const uint16_t port = socket.localPort();
  constexpr int kCycles = 5;
  std::chrono::steady_clock::duration closing{};
  for (int i = 0; i < kCycles; ++i) {
    if (i > 0) socket.open(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the loop is waiting now
    const auto start = std::chrono::steady_clock::now();
    socket.close();
    closing += std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(portIsFree(port));
  }
  // Sitting out each wait would take at least kCycles * (wait - 20 ms) = 900 ms.
  EXPECT_LT(closing,
            std::chrono::microseconds(BoostUdpSocket::kSingleSocketWaitMicros) * kCycles / 2);
  socket.open(port);
  peer.send(kLoopback, port, text("again"));
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(received.all()[0].bytes, text("again"));
}

TEST_F(LiveSocket, OpenedAgainFromTheHandlerThatClosedItIsRefusedWithoutEndingTheProcess) {
  BoostUdpSocket socket;
  std::atomic<int> error{0};
  std::atomic<bool> done{false};
  const uint16_t port = udptest::freePort();
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) {
    socket.close();
    try {
      socket.open(port);
    } catch (const std::system_error& refused) {
      if (refused.code() == std::errc::resource_deadlock_would_occur &&
          std::string(refused.what()).starts_with("BoostUdpSocket::open")) {
        error = refused.code().value();
      }
    }
    done = true;
  });
  socket.open(port);
  peer.send(kLoopback, port, text("reopen"));
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(error.load(), EDEADLK);
  socket.setReceiveHandler(
      [this](ConnectionInfo& info, std::span<const uint8_t> bytes) { received.add(info, bytes); });
  socket.open(port);  // from another thread it opens
  peer.send(kLoopback, port, text("again"));
  ASSERT_TRUE(received.waitFor(1));
}

TEST_F(LiveSocket, OpenOnAnOpenSocketIsRefusedAndKeepsItsBinding) {
  OVX86NetworkLink lo = loopbackLink();
  OVX86NetworkLink other = loopbackLink();
  other.setIp(IPv4::fromOctets(127, 0, 0, 2));
  BoostUdpSocket socket;
  openWithHandler(socket, &lo);
  const uint16_t port = socket.localPort();
  try {
    socket.open(udptest::freePort(), &other);
    ADD_FAILURE() << "an open socket opened again";
  } catch (const std::system_error& refused) {
    EXPECT_EQ(refused.code().value(), EISCONN);
  }
  EXPECT_EQ(socket.localPort(), port);
  EXPECT_TRUE(socket.sendPacket(IPv4(kLoopback), peer.port(), text("still lo"), &lo));
  EXPECT_EQ(peer.receive(), text("still lo"));
  EXPECT_FALSE(socket.sendPacket(IPv4(kLoopback), peer.port(), text("x"), &other));
  peer.send(kLoopback, port, text("in"));
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(received.all()[0].info.link, &lo);
}

TEST_F(LiveSocket, CloseWhileTheIntakeLockIsHeldDoesNotWaitForTheBlockedDelivery) {
  BoostUdpSocket socket;
  std::atomic<bool> called{false};
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { called = true; });
  socket.open(0);
  std::shared_ptr<IntakeLock> intake = socket.intakeLock();
  {
    std::lock_guard hold(*intake);
    peer.send(kLoopback, socket.localPort(), text("waits"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the lock
    socket.close();
  }
  EXPECT_FALSE(called.load());
}

TEST_F(LiveSocket, HandlerCanBeReplacedWhileDatagramsArrive) {
  BoostUdpSocket socket;
  openWithHandler(socket);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    Peer source;
    for (int i = 0; i < 3000 && sending; ++i) source.send(kLoopback, socket.localPort(), {1});
  });
  std::atomic<int> calls{0};
  for (int i = 0; i < 300; ++i) {
    auto state = std::make_shared<std::vector<int>>(16, i);
    socket.setReceiveHandler([state, &calls](ConnectionInfo&, std::span<const uint8_t>) {
      calls += (*state)[15] >= 0 ? 1 : 0;
    });
  }
  sending = false;
  sender.join();
  socket.close();
  SUCCEED() << calls.load() << " datagrams handled while the handler changed";
}

// A send from the handler finds the link re-addressed: the reconciliation closes the binding
// whose receive thread runs the handler. It must neither wait for itself nor free the socket
// under its own feet, and the new binding must receive.
TEST_F(LiveSocket, BindingClosedByASendFromItsOwnHandlerGivesWayToTheNewOne) {
  fakes::FakeLinkManager links;
  auto& lo = links.addLink("lo", IPv4(kLoopback), IPv4::fromOctets(255, 0, 0, 0));
  BoostUdpFactory factory;
  const uint16_t port = udptest::freePort();
  InterfaceAwareUdpSocket socket(factory, port);
  std::atomic<int> calls{0};
  socket.setReceiveHandler([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
    if (calls++ == 0) {
      lo.setIp(IPv4::fromOctets(127, 0, 0, 2));
      socket.sendPacket(IPv4(kLoopback), peer.port(), text("moved"));
    }
    received.add(info, bytes);
  });
  socket.open(port);
  peer.send(kLoopback, port, text("first"));
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(peer.receive(), text("moved"));

  peer.send(IPv4::fromOctets(127, 0, 0, 2).value(), port, text("second"));
  ASSERT_TRUE(received.waitFor(2));
  EXPECT_EQ(received.all()[1].info.localIp, IPv4::fromOctets(127, 0, 0, 2));
  socket.syncBindings();  // frees the old binding, on this thread
  EXPECT_EQ(socket.boundLinks().size(), 1u);
}

TEST(LiveSocketFactory, OwnsItsSocketsUntilOneIsReleased) {
  BoostUdpFactory factory;
  EXPECT_TRUE(factory.canCreateSocket());
  OVUdpSocket& first = factory.createSocket();
  OVUdpSocket& second = factory.createSocket();
  std::unique_ptr<OVUdpSocket> taken = factory.releaseSocket(first);
  EXPECT_EQ(taken.get(), &first);
  EXPECT_EQ(factory.releaseSocket(first), nullptr);
  BoostUdpSocket stranger;
  EXPECT_EQ(factory.releaseSocket(stranger), nullptr);
  second.open(0);  // the factory closes what it still owns when it goes
}

}  // namespace
