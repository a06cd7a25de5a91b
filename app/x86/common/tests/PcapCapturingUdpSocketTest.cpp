// The capturing sockets over fake inner sockets: file names, what is recorded and when, the
// capture window on an injected process clock, and the factory's hand-over rules.

#include <gtest/gtest.h>

#include "BoostUdpSocket.h"
#include "CapturedLogLines.h"
#include "OVConfig.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "PcapCapturingUdpSocket.h"
#include "PcapCapturingUdpSocketFactory.h"
#include "PcapTestFiles.h"
#include "SimplePcapReader.h"
#include "SocketLayerFakes.h"
#include "UdpTestPeer.h"

namespace {

using fakes::FakeUdpSocket;
using fakes::FakeUdpSocketFactory;

constexpr uint32_t kCaptureLoopback = 0x7F000001;
constexpr uint32_t kLinkAddress = 0xC0A80114;  // 192.168.1.20
constexpr uint32_t kPeer = 0xC0A80163;         // 192.168.1.99
constexpr int64_t kStart = 1'700'000'000'000'000;

// The fixture makes no call to install this clock: constructing it has to make it the process-wide
// instance, which SetUp asserts before anything relies on the time.
class FakeProcessClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return now.load(); }
  // Atomic because the capturing socket may read the time on a receive thread while the test
  // thread owns and moves it.
  std::atomic<int64_t> now{kStart};
};

// A file that cannot be opened gives an empty list, the same as a file without packets. Tests that
// care about the difference check the folder or the path as well.
std::vector<PcapPacket> readAll(const std::filesystem::path& path) {
  SimplePcapReader reader;
  if (!reader.open(path)) return {};
  return reader.readAllPackets();
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this the window test would run on some other clock, and moving `clock.now` would
    // have no effect.
    ASSERT_EQ(OVSystemTimeInterface::getInstance(), &clock);
    configure(true);
  }
  // The capture settings live in a process-wide object, so they are switched off here; otherwise a
  // later test would inherit a capture into this test's scratch folder.
  void TearDown() override { OVConfig::instance().configurePacketCapture(false, "", ""); }

  // The default session is the same text that `pathFor` builds into its names. A test that passes
  // another session cannot use `pathFor` to find its file.
  void configure(bool enabled, const std::string& session = "2025-03-14T09-30-00Z") {
    OVConfig::instance().configurePacketCapture(enabled, folder.path().string().c_str(),
                                                session.c_str());
  }
  // A capturing socket over a fake one; `inner` is left pointing at the fake.
  std::unique_ptr<PcapCapturingUdpSocket> makeSocket() {
    auto fake = std::make_unique<FakeUdpSocket>();
    // The raw pointer must be taken before the move below. It does not own the fake and dangles
    // once the returned socket is destroyed. A second call overwrites it, so a test with two
    // sockets saves the first pointer itself.
    inner = fake.get();
    auto socket = std::make_unique<PcapCapturingUdpSocket>(std::move(fake), "nimbrel_udp");
    // The fake calls this in the course of `receive`, so tests can check `handled` on the next
    // line without waiting. It counts what got past the capture, whether or not it was recorded.
    socket->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> data) {
      handled.push_back({info.sourceIp.value(), std::vector<uint8_t>(data.begin(), data.end())});
    });
    return socket;
  }
  std::filesystem::path pathFor(const std::string& tail) const {
    return folder / ("nimbrel_udp-2025-03-14T09-30-00Z" + tail);
  }
  // Links are held by pointer, so a returned reference stays valid when `links` grows. The name
  // uses the size before the push: the first link is eth0.
  OVX86NetworkLink& addLink(uint32_t address) {
    auto link = std::make_unique<OVX86NetworkLink>();
    link->name = "eth" + std::to_string(links.size());
    link->setIp(IPv4(address));
    link->setSubnetMask(IPv4(0xFFFFFF00));
    links.push_back(std::move(link));
    return *links.back();
  }

  FakeProcessClock clock;
  mx::test::CapturedLogLines log;
  pcaptest::ScratchFolder folder{"capture"};
  std::vector<std::unique_ptr<OVX86NetworkLink>> links;
  FakeUdpSocket* inner = nullptr;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> handled;
};

// The name is computed from the arguments alone, so no socket or configuration is needed. The
// cases cover the joints: a trailing slash is not doubled, an empty directory gives a relative
// name, and an empty session drops its dash too.
TEST(CapturePath, NameCarriesPrefixSessionPortAndLink) {
  struct Case {
    std::string directory, session;
    bool linkGiven;
    uint32_t local;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data/logs", "2025-03-14T09-30-00Z", true, kLinkAddress,
       "/data/logs/nimbrel_udp-2025-03-14T09-30-00Z_port6454_link192.168.1.20.pcap"},
      {"/data/logs/", "s1", false, kCaptureLoopback, "/data/logs/nimbrel_udp-s1_port6454.pcap"},
      {"", "s1", false, kCaptureLoopback, "nimbrel_udp-s1_port6454.pcap"},
      {"logs", "", true, kCaptureLoopback, "logs/nimbrel_udp_port6454_link127.0.0.1.pcap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PcapCapturingUdpSocket::capturePathFor(c.directory, "nimbrel_udp", c.session, 6454,
                                                     c.linkGiven, IPv4(c.local))
                  .string(),
              c.expected);
  }
}

// One receive and three sends go through the wrapper. Each must reach the inner socket or the
// handler unchanged and also appear in the file, in the order in which it happened.
TEST_F(Capture, RecordsReceivedAndSentDatagramsOfALinkBoundSocket) {
  auto socket = makeSocket();
  auto& link = addLink(kLinkAddress);
  socket->open(6454, &link);
  const auto path = pathFor("_port6454_link192.168.1.20.pcap");
  EXPECT_EQ(socket->capturePath(), path);
  EXPECT_EQ(log.linesWith("Started packet capture for port 6454 to file: " + path.string()).size(),
            1u);
  ASSERT_TRUE(inner->isOpen);
  EXPECT_EQ(inner->openLink, &link);

  inner->receive(IPv4(kPeer), {1, 2, 3});
  EXPECT_TRUE(socket->sendPacket(IPv4(kPeer), 6455, std::vector<uint8_t>{4, 5}, &link));
  EXPECT_TRUE(
      socket->sendPacketWithMulticastTtl(IPv4(0xEFFF0001), 5568, std::vector<uint8_t>{6}, 3));
  inner->sendResult = false;
  // A refused send is recorded all the same.
  EXPECT_FALSE(socket->sendPacket(IPv4(), 6454, std::vector<uint8_t>{7}));

  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].first, kPeer);
  ASSERT_EQ(inner->sent.size(), 3u);
  EXPECT_EQ(inner->sent[0].link, &link);
  EXPECT_EQ(inner->sent[1].ttl, 3);

  // Group membership and port sharing are passed straight to the inner socket and leave no record,
  // which is why the file below still holds four packets.
  socket->subscribeMulticast(IPv4(0xEFFF0001), &link);
  socket->unsubscribeMulticast(IPv4(0xEFFF0001));
  EXPECT_EQ(inner->joins.size(), 1u);
  EXPECT_EQ(inner->leaves.size(), 1u);
  inner->shared = true;
  EXPECT_TRUE(socket->isPortShared());
  EXPECT_TRUE(socket->refreshPortShared());

  // The file is read after the close, because the writer buffers its records and an open capture
  // may not be complete on disk.
  socket->close();
  EXPECT_FALSE(inner->isOpen);
  const auto packets = readAll(path);
  // Four records: the datagram received, then the sends to ports 6455, 5568 and 6454. The last was
  // refused by the inner socket.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].sourceIp, kPeer);
  EXPECT_EQ(packets[0].sourcePort, 6454);  // the fake's sender port
  EXPECT_EQ(packets[0].destinationIp, kLinkAddress);
  EXPECT_EQ(packets[0].destinationPort, 6454);
  EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{1, 2, 3}));
  // For a send the roles are reversed: the link's address and the opened port become the source,
  // and the call's arguments the destination.
  EXPECT_EQ(packets[1].sourceIp, kLinkAddress);
  EXPECT_EQ(packets[1].sourcePort, 6454);
  EXPECT_EQ(packets[1].destinationIp, kPeer);
  EXPECT_EQ(packets[1].destinationPort, 6455);
  EXPECT_EQ(packets[2].destinationIp, 0xEFFF0001u);
  // The refused send went to a default-constructed address, which is recorded as 0 and not
  // replaced by anything.
  EXPECT_EQ(packets[3].destinationIp, 0u);
  EXPECT_EQ(packets[3].payload, std::vector<uint8_t>{7});
}

TEST_F(Capture, SocketWithoutLinkOrWithAnEmptyLinkAddressUsesLoopback) {
  {
    auto socket = makeSocket();
    socket->open(6454);
    inner->receive(IPv4(kPeer), {1});
    socket->close();
    const auto packets = readAll(pathFor("_port6454.pcap"));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].destinationIp, kCaptureLoopback);
  }
  {
    auto socket = makeSocket();
    socket->open(5568, &addLink(0));
    socket->sendPacket(IPv4(kPeer), 5568, std::vector<uint8_t>{1});
    socket->close();
    const auto packets = readAll(pathFor("_port5568_link127.0.0.1.pcap"));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sourceIp, kCaptureLoopback);
  }
}

// The switch is read at two moments. Off at construction rules out a capture for that socket's
// whole life; on at construction, it is read again for each datagram, so recording can pause and
// resume within one file.
TEST_F(Capture, TheSwitchDecidesAtConstructionAndAtEveryDatagram) {
  configure(false);
  auto madeOff = makeSocket();
  // `makeSocket` is called again below and redirects `inner`, so the first fake needs its own
  // pointer.
  FakeUdpSocket* offInner = inner;
  configure(true);
  madeOff->open(6454);
  offInner->receive(IPv4(kPeer), {1});
  EXPECT_TRUE(madeOff->capturePath().empty());
  EXPECT_FALSE(std::filesystem::exists(pathFor("_port6454.pcap")));
  EXPECT_EQ(handled.size(), 1u);

  auto madeOn = makeSocket();
  madeOn->open(6455);
  inner->receive(IPv4(kPeer), {1});
  configure(false);
  inner->receive(IPv4(kPeer), {2});
  madeOn->sendPacket(IPv4(kPeer), 1, std::vector<uint8_t>{3});
  configure(true);
  inner->receive(IPv4(kPeer), {4});
  madeOn->close();
  const auto packets = readAll(pathFor("_port6455.pcap"));
  // Of the datagrams 1 to 4, the received 2 and the sent 3 fell in the time the switch was off.
  // The file simply continues with 4.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].payload, std::vector<uint8_t>{1});
  EXPECT_EQ(packets[1].payload, std::vector<uint8_t>{4});
}

// With port 0 there is no fixed port to put in the name, so the capture is left out while the
// socket itself opens and delivers as usual.
TEST_F(Capture, PortZeroGivesNoFile) {
  auto socket = makeSocket();
  socket->open(0);
  inner->receive(IPv4(kPeer), {1});
  EXPECT_TRUE(socket->capturePath().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(Capture, RecordsStopAfterNineHundredSecondsAndANewOpenStartsOver) {
  auto socket = makeSocket();
  socket->open(6454);
  inner->receive(IPv4(kPeer), {1});
  // The window is half open. With a length of W, a datagram at start + W - 1 is still recorded and
  // one at start + W is not, for receives and sends alike.
  clock.now = kStart + PcapCapturingUdpSocket::kCaptureWindowUs - 1;
  inner->receive(IPv4(kPeer), {2});
  clock.now = kStart + PcapCapturingUdpSocket::kCaptureWindowUs;
  inner->receive(IPv4(kPeer), {3});
  socket->sendPacket(IPv4(kPeer), 1, std::vector<uint8_t>{4});
  EXPECT_EQ(handled.size(), 3u);  // passed on all the same
  socket->close();
  auto packets = readAll(pathFor("_port6454.pcap"));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].payload, std::vector<uint8_t>{2});

  socket->open(6454);  // the same file goes on, with a new window: the earlier run is kept
  inner->receive(IPv4(kPeer), {5});
  // The clock stood at kStart + W when the socket was reopened, so this is the last microsecond of
  // the second window. Counted from the first open, it would be long past the end.
  clock.now = clock.now + PcapCapturingUdpSocket::kCaptureWindowUs - 1;
  inner->receive(IPv4(kPeer), {6});
  socket->close();
  packets = readAll(pathFor("_port6454.pcap"));
  // Packets 1 and 2 of the first run come before 5 and 6 of the second: reopening the same name
  // appends. Truncating would leave two.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].payload, std::vector<uint8_t>{1});
  EXPECT_EQ(packets[2].payload, std::vector<uint8_t>{5});
  EXPECT_EQ(packets[3].payload, std::vector<uint8_t>{6});
}

// A full disk ends the capture with one error; every datagram still reaches the handler.
TEST_F(Capture, AFailedWriteStopsTheCaptureAndNeverTheReceivePath) {
  auto socket = makeSocket();
  socket->open(6454);
  inner->receive(IPv4(kPeer), {1});
  // Puts packet 1 on disk while writes still work. It is the one record the file must hold at the
  // end.
  socket->writer().flush();
  socket->writer().setWriteFunction([](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  for (int i = 0; i < 1000; ++i) {
    inner->receive(IPv4(kPeer), {2});
    // Buffered records may not touch the disk for a while, so this flush forces the failure early.
    // The remaining 989 datagrams then arrive after the capture has stopped, and must add neither
    // records nor further error lines.
    if (i == 10) socket->writer().flush();
  }
  EXPECT_EQ(handled.size(), 1001u);
  EXPECT_FALSE(socket->writer().isOpen());
  EXPECT_EQ(log.linesWith("Packet capture stopped: writing").size(), 1u);
  socket->close();
  EXPECT_EQ(readAll(pathFor("_port6454.pcap")).size(), 1u);
}

// The inner socket has to be opened before the file is created. In the reverse order a refused
// bind would leave an empty capture behind.
TEST_F(Capture, FailedInnerOpenPropagatesAndOpensNoFile) {
  // The fake gets a pointer to this function, so it must outlive the socket; being declared first,
  // it is destroyed last.
  FakeUdpSocket::OpenFailure failure = [](OVNetworkLinkInterface*) { return "bind refused"; };
  auto failing = std::make_unique<FakeUdpSocket>(nullptr, &failure);
  PcapCapturingUdpSocket wrapped(std::move(failing), "nimbrel_udp");
  EXPECT_THROW(wrapped.open(6454, &addLink(kLinkAddress)), std::runtime_error);
  EXPECT_TRUE(wrapped.capturePath().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(Capture, UnwritableFolderLeavesTheSocketWorking) {
  // The capture does not create its folder. The failed file open is logged and the socket carries
  // on without recording, since a diagnostic aid must not take down the traffic.
  OVConfig::instance().configurePacketCapture(true, (folder / "missing").string().c_str(), "s");
  auto socket = makeSocket();
  socket->open(6454);
  EXPECT_EQ(log.linesWith("Failed to start packet capture for port 6454").size(), 1u);
  EXPECT_EQ(log.linesWith("Failed to open PCAP file: ").size(), 1u);
  inner->receive(IPv4(kPeer), {1});
  EXPECT_TRUE(socket->sendPacket(IPv4(kPeer), 1, std::vector<uint8_t>{1}));
  EXPECT_EQ(handled.size(), 1u);
}

TEST_F(Capture, SessionNameThatIsNoFileNamePartStartsNoCapture) {
  for (const std::string session : {"../../etc/x", "a/b", "a\\b", "sp ace"}) {
    SCOPED_TRACE(session);
    configure(true, session);
    // Empties the log, so that the count of one below belongs to this session name and not to an
    // earlier one.
    log.take();
    auto socket = makeSocket();
    socket->open(6454);
    EXPECT_EQ(log.linesWith("Failed to start packet capture for port 6454").size(), 1u);
    // An unsuitable name is refused as a whole. It is not cleaned up into something usable, which
    // would put the capture under a name nobody asked for.
    EXPECT_TRUE(socket->capturePath().empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(Capture, DestructionClosesTheInnerSocketAndLeavesItWithoutHandler) {
  std::vector<std::pair<FakeUdpSocket*, int>> destroyed;
  // The fake is gone by the time of the checks, so it reports its end to a list that outlives it.
  // `raw` is then compared as an address and not dereferenced.
  auto fake = std::make_unique<FakeUdpSocket>(&destroyed);
  FakeUdpSocket* raw = fake.get();
  {
    PcapCapturingUdpSocket socket(std::move(fake), "nimbrel_udp");
    socket.open(6454);
  }
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].first, raw);
  EXPECT_GE(destroyed[0].second, 1);
  EXPECT_EQ(readAll(pathFor("_port6454.pcap")).size(), 0u);
}

TEST_F(Capture, FactoryWrapsWhatItsInnerFactoryHandsOver) {
  auto inners = std::make_unique<FakeUdpSocketFactory>();
  FakeUdpSocketFactory* innerFactory = inners.get();
  PcapCapturingUdpSocketFactory factory(std::move(inners), "nimbrel_udp");
  EXPECT_TRUE(factory.canCreateSocket());
  innerFactory->canCreate = false;
  EXPECT_FALSE(factory.canCreateSocket());

  // The refusal just set affects `canCreateSocket` alone; creating still works here. The empty
  // `owned` list shows that the wrapper took the inner socket over from the inner factory.
  OVUdpSocket& wrapped = factory.createSocket();
  EXPECT_NE(dynamic_cast<PcapCapturingUdpSocket*>(&wrapped), nullptr);
  EXPECT_TRUE(innerFactory->owned.empty());

  // An inner factory that will not release its socket leaves the wrapper nothing to own, so the
  // factory returns the inner socket itself, without capture.
  innerFactory->keepSockets = true;
  OVUdpSocket& kept = factory.createSocket();
  EXPECT_NE(dynamic_cast<FakeUdpSocket*>(&kept), nullptr);
  EXPECT_EQ(factory.releaseSocket(kept), nullptr);  // passed to the inner factory, which keeps it
  innerFactory->keepSockets = false;
  auto fromInner = factory.releaseSocket(kept);
  EXPECT_EQ(fromInner.get(), &kept);

  // A wrapped socket belongs to this factory until it is released. The second request finds
  // nothing to hand over and gets null; `released` keeps the object alive for that call.
  auto released = factory.releaseSocket(wrapped);
  EXPECT_EQ(released.get(), &wrapped);
  EXPECT_EQ(factory.releaseSocket(wrapped), nullptr);
}

TEST_F(Capture, SocketLayerCapturesOneFilePerLink) {
  fakes::FakeLinkManager linkManager;
  auto& first = linkManager.addLink("eth0", IPv4(kLinkAddress), IPv4(0xFFFFFF00));
  linkManager.addLink("eth1", IPv4(0x0A000001), IPv4(0xFF000000));
  auto inners = std::make_unique<FakeUdpSocketFactory>();
  FakeUdpSocketFactory* innerFactory = inners.get();
  PcapCapturingUdpSocketFactory factory(std::move(inners), "nimbrel_udp");
  {
    // The manager uses the factory by reference, so it lives in an inner block. The files are read
    // after that block, when its sockets are closed.
    OVSocketManager manager(factory, SocketBindingMode::PerLink, [] { return int64_t(0); });
    OVUdpSocket* udp = manager.openUdpSocket(6454);
    ASSERT_NE(udp, nullptr);
    std::vector<uint8_t> got;
    udp->setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t> data) {
      got.assign(data.begin(), data.end());
    });
    ASSERT_EQ(innerFactory->created.size(), 2u);
    innerFactory->socketFor(&first)->receive(IPv4(kPeer), {9}, IPv4(kLinkAddress), true);
    EXPECT_EQ(got, std::vector<uint8_t>{9});
    udp->sendPacket(IPv4(0xFFFFFFFF), 6454, std::vector<uint8_t>{8});
    manager.closeAll();
  }
  const auto a = readAll(pathFor("_port6454_link192.168.1.20.pcap"));
  const auto b = readAll(pathFor("_port6454_link10.0.0.1.pcap"));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].payload, std::vector<uint8_t>{9});
  EXPECT_EQ(b[0].sourceIp, 0x0A000001u);
}

// This one uses a real socket, since what matters is the thread: the handler runs on the receive
// thread, and a close from there cannot join the thread it runs on.
TEST_F(Capture, LiveSocketClosedFromItsOwnHandlerStopsAtOnce) {
  const uint16_t port = udptest::freePort();
  auto socket =
      std::make_unique<PcapCapturingUdpSocket>(std::make_unique<BoostUdpSocket>(), "nimbrel_udp");
  udptest::Received received;
  // The handler holds the socket itself, not the owning pointer that the reset below clears.
  PcapCapturingUdpSocket* const capturing = socket.get();
  socket->setReceiveHandler([&, capturing](ConnectionInfo& info, std::span<const uint8_t> data) {
    received.add(info, data);
    capturing->close();
  });
  socket->open(port);
  udptest::Peer peer;
  peer.send(kCaptureLoopback, port, {1});
  ASSERT_TRUE(received.waitFor(1));
  peer.send(kCaptureLoopback, port, {2});
  // That nothing arrives cannot be awaited, so the second datagram gets a short real time in which
  // it would show up if the socket were still receiving.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  socket.reset();  // joins the receive thread from here
  EXPECT_EQ(received.size(), 1u);
  const auto packets = readAll(pathFor("_port" + std::to_string(port) + ".pcap"));
  // The first datagram was recorded before its handler closed the capture; the one sent after the
  // close is neither delivered nor recorded.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sourceIp, kCaptureLoopback);
  EXPECT_EQ(packets[0].sourcePort, peer.port());
}

}  // namespace
