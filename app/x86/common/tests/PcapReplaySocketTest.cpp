// The replay sockets on an injected clock: pacing by speed, which datagrams come back, the
// once-per-open pass, close during a long wait, the handler in place for the first datagram,
// and the factory and option checks.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "CapturedLogLines.h"
#include "OVSocketManager.h"
#include "PcapReplayFactory.h"
#include "PcapReplayOptions.h"
#include "PcapReplaySocket.h"
#include "PcapTestFiles.h"
#include "SimplePcapWriter.h"
#include "SocketLayerFakes.h"
#include "UdpTestPeer.h"

namespace {

using udptest::Received;

constexpr uint32_t kReplayLoopback = 0x7F000001;
constexpr uint32_t kGroup = 0xEFFFFA85;  // 239.255.250.133
constexpr uint32_t kSender = 0x0A000005;
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kReplayStart = 5'000'000'000;  // the fake clock's time when a test begins

// A steady clock the test moves; sleepers wake when it reaches their due time or on stop.
class FakeReplayClock : public ReplayClock {
 public:
  int64_t nowMicros() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns when the time is reached or a stop is requested, whichever comes first. The caller has
  // to look at the token to tell which it was.
  void waitUntil(int64_t dueUs, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // The due time is published before the wait begins, under the same mutex, so a test that saw
    // it in `awaitSleeper` can move the clock without the sleeper missing the change.
    sleepers_.push_back(dueUs);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= dueUs; });
    // Removes one entry with this value, not all of them: two replay threads may be waiting for
    // the same moment. The thread's own entry is still there, so the search succeeds.
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), dueUs));
    changed_.notify_all();
  }
  // Time may also be set back, which the tests with several rounds do before opening the next
  // socket.
  void set(int64_t now) {
    std::lock_guard lock(mutex_);
    now_ = now;
    changed_.notify_all();
  }
  // Waits (real time, generous) until some replay thread sleeps until `dueUs`.
  bool awaitSleeper(int64_t dueUs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(sleepers_.begin(), sleepers_.end(), dueUs) != sleepers_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int64_t now_ = kReplayStart;
  std::vector<int64_t> sleepers_;
};

struct Recorded {
  int64_t atUs;  // relative to the file's first packet
  uint32_t destination;
  uint16_t port;
  uint8_t tag;
};

// A test usually goes through the same steps: write a small capture, open a socket on it, wait
// until the replay thread sleeps for the expected moment, then move the clock and see what
// arrives.
class Replay : public ::testing::Test {
 protected:
  // A file whose first packet is stamped 1000 s on the capture's clock.
  std::string writeFile(const std::vector<Recorded>& packets, const std::string& name = "r.pcap") {
    const auto path = folder / name;
    SimplePcapWriter writer;
    EXPECT_TRUE(writer.open(path));
    for (const auto& packet : packets) {
      // Each payload is a single tag byte, so a list of tags tells both which packets arrived and
      // in which order.
      std::vector<uint8_t> payload = {packet.tag};
      writer.writePacket(kSender, packet.destination, 6454, packet.port, payload, 64,
                         uint64_t(1000 * kSecond + packet.atUs));
    }
    writer.close();
    return path.string();
  }
  std::unique_ptr<PcapReplaySocket> makeSocket(const std::string& path, double speed,
                                               Received& into) {
    auto socket = std::make_unique<PcapReplaySocket>(path, speed, clock);
    // The handler goes in before the open, because the first packet may be delivered from the
    // replay thread at once. It refers to `into`, so the tests declare that before the socket and
    // it outlives the thread.
    socket->setReceiveHandler(
        [&into](ConnectionInfo& info, std::span<const uint8_t> data) { into.add(info, data); });
    return socket;
  }
  static std::vector<uint8_t> tags(Received& received) {
    std::vector<uint8_t> out;
    for (const auto& datagram : received.all()) out.push_back(datagram.bytes.at(0));
    return out;
  }
  // Polls the log for up to 10 seconds of real time (2000 times 5 ms). The count is part of the
  // text, so a pass with another number of packets does not match. Old lines match too, so clear
  // the log between rounds.
  bool awaitFinished(uint16_t port, size_t processed) {
    const std::string line = "Packet replay finished. Processed " + std::to_string(processed) +
                             " packets for port " + std::to_string(port);
    for (int i = 0; i < 2000; ++i) {
      if (!log.linesWith(line).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  mx::test::CapturedLogLines log;
  pcaptest::ScratchFolder folder{"replay"};
  std::shared_ptr<FakeReplayClock> clock = std::make_shared<FakeReplayClock>();
};

// With the second packet at 10 s, speed 2 makes it due 5 s after the open and speed 0.5 after 20
// s.
TEST_F(Replay, SpacingIsDividedByTheSpeed) {
  const auto path = writeFile({{0, kReplayLoopback, 6454, 1},
                               {10 * kSecond, kReplayLoopback, 6454, 2},
                               {10 * kSecond + 3, kGroup, 6454, 3}});
  for (double speed : {2.0, 0.5}) {
    SCOPED_TRACE(speed);
    // The first round leaves the clock about 5 s ahead; each round starts from the same time so
    // that the due times can be written out from kReplayStart.
    clock->set(kReplayStart);
    Received received;
    auto socket = makeSocket(path, speed, received);
    socket->open(6454);
    ASSERT_TRUE(received.waitFor(1));  // the first packet is due at once
    const int64_t second = kReplayStart + int64_t(10 * kSecond / speed);
    ASSERT_TRUE(clock->awaitSleeper(second));
    EXPECT_EQ(received.size(), 1u);
    // One microsecond early: the thread must still be asleep for the same due time, with nothing
    // more delivered.
    clock->set(second - 1);
    EXPECT_TRUE(clock->awaitSleeper(second));
    EXPECT_EQ(received.size(), 1u);
    clock->set(second);
    ASSERT_TRUE(received.waitFor(2));
    // 3 µs later on the file's clock: due 1 µs (speed 2, cut toward zero) or 6 µs later.
    const int64_t third = kReplayStart + int64_t(double(10 * kSecond + 3) / speed);
    ASSERT_TRUE(clock->awaitSleeper(third));
    clock->set(third);
    ASSERT_TRUE(awaitFinished(6454, 3));
    EXPECT_EQ(tags(received), (std::vector<uint8_t>{1, 2, 3}));
    // The sender comes from the capture, while the local side stays empty: a replayed datagram
    // came in on no real link, so the handler sees a null one.
    const auto first = received.all().at(0).info;
    EXPECT_EQ(first.sourceIp, IPv4(kSender));
    EXPECT_EQ(first.sourcePort, 6454);
    EXPECT_EQ(first.localIp, IPv4());
    EXPECT_EQ(first.localPort, 0);
    EXPECT_EQ(first.link, nullptr);
    socket->close();
    log.take();
  }
}

// The socket on port 6455 has a single packet, 30 s after one for another port. At speed 2 it is
// due after 15 s. Measured from its own first packet it would come at once, and sockets on
// different ports would drift apart.
TEST_F(Replay, EverySocketMeasuresFromTheFilesEarliestPacket) {
  const auto path = writeFile({{30 * kSecond, kReplayLoopback, 6455, 2},
                               {0, kReplayLoopback, 6454, 1}});  // out of order on disk
  Received received;
  auto socket = makeSocket(path, 2.0, received);
  socket->open(6455);
  ASSERT_TRUE(clock->awaitSleeper(kReplayStart + 15 * kSecond));
  EXPECT_EQ(received.size(), 0u);
  clock->set(kReplayStart + 15 * kSecond);
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_EQ(tags(received), std::vector<uint8_t>{2});
  // The logged span covers the whole file, over both ports, and is not divided by the speed.
  EXPECT_EQ(log.linesWith("Replay time span: 30 seconds").size(), 1u);
}

// Loopback (1) and multicast (2, 7) come back under any name. The unicast packets 3 and 8 need
// their own address in the file name. Both broadcasts (4, 5) and the packet for another port (6)
// are left out.
TEST_F(Replay, DeliversLoopbackMulticastAndTheCapturesOwnAddressOnly) {
  const std::vector<Recorded> packets = {
      // All stamped alike, so every one is due at once; equal stamps keep the file order.
      {0, kReplayLoopback, 6454, 1}, {0, kGroup, 6454, 2},     {0, 0xC0A80114, 6454, 3},
      {0, 0xC0A801FF, 6454, 4},      {0, 0xFFFFFFFF, 6454, 5}, {0, kReplayLoopback, 6455, 6},
      {0, 0xE0000001, 6454, 7},      {0, 0x0A470101, 6454, 8},
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"capture.pcap", {1, 2, 7}},
      {"nimbrel_udp-s_port6454.pcap", {1, 2, 7}},
      {"nimbrel_udp-s_port6454_link192.168.1.20.pcap", {1, 2, 3, 7}},
      {"nimbrel_udp-s_port6454_link10.71.1.1.pcap", {1, 2, 7, 8}},
      {"nimbrel_udp-s_port6454_linkjunk.pcap", {1, 2, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = writeFile(packets, c.name);
    Received received;
    auto socket = makeSocket(path, 1.0, received);
    socket->subscribeMulticast(IPv4(kGroup));
    socket->open(6454);
    // The count in the finish line covers delivered packets, not those that were read and skipped.
    ASSERT_TRUE(awaitFinished(6454, c.expected.size()));
    EXPECT_EQ(tags(received), c.expected);
    socket->close();
    log.take();
  }
  // The address is taken from the end of a name in ".pcap". Zero stands for no address, which also
  // covers a link part that does not parse, such as "_linkjunk".
  EXPECT_EQ(PcapReplaySocket::captureLocalAddressOf("/x/a_port1_link10.0.0.9.pcap"), 0x0A000009u);
  EXPECT_EQ(PcapReplaySocket::captureLocalAddressOf("/x/a_port1_link10.0.0.9.txt"), 0u);
}

// A link-bound socket's capture renamed without its "_link<address>" part replays nothing of
// what that socket received: the replay says so, and which name would replay it.
TEST_F(Replay, ARenamedLinkCaptureSaysWhyItsPacketsAreSkippedAndHowToNameIt) {
  const auto path = folder / "show-tuesday.pcap";
  {
    SimplePcapWriter writer;
    ASSERT_TRUE(writer.open(path));
    const std::vector<uint8_t> payload = {9};
    for (uint32_t node = 2; node <= 6; ++node)  // replies of five nodes to our link address
      writer.writePacket(0x0A470100 + node, 0x0A470101, 6454, 6454, payload, 64, 1);
    writer.writePacket(0x0A470101, 0x0A470105, 6454, 6454, payload, 64, 1);  // a send of ours
    writer.close();
  }
  Received received;
  auto socket = makeSocket(path.string(), 1.0, received);
  socket->open(6454);
  ASSERT_TRUE(awaitFinished(6454, 0));
  // All six count as skipped, the replies as well as the send, because without an address in the
  // name none of the destinations is known to be local.
  const auto lines = log.linesWith("PcapReplaySocket: 6 packets to port 6454 are not replayed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("has no \"_link<address>\" part in its name"), std::string::npos);
  EXPECT_NE(lines[0].find("most likely \"_link10.71.1.1.pcap\""), std::string::npos) << lines[0];
  socket->close();

  // Named as the capture named it, the same file replays what the socket received.
  const auto renamed = folder / "nimbrel_udp-s_port6454_link10.71.1.1.pcap";
  std::filesystem::copy_file(path, renamed);
  log.take();
  Received again;
  auto named = makeSocket(renamed.string(), 1.0, again);
  named->open(6454);
  ASSERT_TRUE(awaitFinished(6454, 5));
  EXPECT_TRUE(log.linesWith("are not replayed").empty());
  named->close();
}

TEST_F(Replay, TwoSocketsOnOnePortEachReplayOnTheirOwnTimeline) {
  const auto path = writeFile({{0, kReplayLoopback, 6454, 1}, {kSecond, kReplayLoopback, 6454, 2}});
  Received first, second;
  auto a = makeSocket(path, 1.0, first);
  a->open(6454);
  ASSERT_TRUE(clock->awaitSleeper(kReplayStart + kSecond));
  // The second socket opens half a second into the first one's pass. Its packet at 1 s is
  // therefore due at 1.5 s on the shared clock, while the first socket's is due at 1 s.
  clock->set(kReplayStart + 500'000);
  auto b = makeSocket(path, 1.0, second);
  b->open(6454);
  ASSERT_TRUE(clock->awaitSleeper(kReplayStart + 1'500'000));
  clock->set(kReplayStart + kSecond);
  ASSERT_TRUE(first.waitFor(2));
  // The second socket has its first packet from the open and nothing more. A timeline shared by
  // both would have delivered the second one here too.
  EXPECT_EQ(second.size(), 1u);
  clock->set(kReplayStart + 1'500'000);
  ASSERT_TRUE(second.waitFor(2));
}

TEST_F(Replay, APassRunsOncePerOpenAndCloseThenOpenStartsAgain) {
  const auto path = writeFile({{0, kReplayLoopback, 6454, 1}});
  Received received;
  auto socket = makeSocket(path, 1.0, received);
  socket->open(6454);
  ASSERT_TRUE(awaitFinished(6454, 1));
  // The pass is over, but the socket still counts as open, so this call logs a line and replays
  // nothing. It takes a close to start again.
  socket->open(6454);
  EXPECT_EQ(log.linesWith("PcapReplaySocket already running on port 6454").size(), 1u);
  EXPECT_TRUE(socket->sendPacket(IPv4(kReplayLoopback), 6454, std::vector<uint8_t>{1}));
  socket->close();
  EXPECT_EQ(log.linesWith("PcapReplaySocket closed").size(), 1u);
  socket->close();  // closed already: nothing
  EXPECT_EQ(log.linesWith("PcapReplaySocket closed").size(), 1u);
  log.take();
  socket->open(6454);
  // The clock has not moved since the first pass, so the second delivery comes from a new pass
  // that starts at the first packet and at the time of this open.
  ASSERT_TRUE(received.waitFor(2));
  EXPECT_EQ(log.linesWith("PcapReplaySocket opened on port 6454 with 1 total packets").size(), 1u);
}

TEST_F(Replay, CloseEndsALongWaitAtOnce) {
  const auto path =
      writeFile({{0, kReplayLoopback, 6454, 1}, {3600 * kSecond, kReplayLoopback, 6454, 2}});
  {
    Received received;
    auto socket = makeSocket(path, 1.0, received);
    socket->open(6454);
    ASSERT_TRUE(clock->awaitSleeper(kReplayStart + 3600 * kSecond));
    socket->close();  // returns although the fake clock never moves
    EXPECT_EQ(received.size(), 1u);
    // A pass cut short still reports its count: one packet delivered, the one an hour away
    // dropped.
    EXPECT_EQ(log.linesWith("Processed 1 packets for port 6454").size(), 1u);
  }
  // The same on the steady clock: an hour's gap must not hold close (or the destructor).
  Received received;
  auto socket = std::make_unique<PcapReplaySocket>(path, 1.0);
  socket->setReceiveHandler(
      [&](ConnectionInfo& info, std::span<const uint8_t> data) { received.add(info, data); });
  socket->open(6454);
  ASSERT_TRUE(received.waitFor(1));
  const auto before = std::chrono::steady_clock::now();
  socket.reset();
  // The bound is loose on purpose, for slow machines; it just has to be far below the hour the
  // thread would otherwise sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The handler runs on the replay thread. A close there can ask the pass to end but cannot join its
// own thread, so an open at that point throws instead of starting a second pass beside the first.
TEST_F(Replay, CloseFromTheHandlerEndsThePassAndReopeningThereIsRefused) {
  const auto path = writeFile({{0, kReplayLoopback, 6454, 1}, {1, kReplayLoopback, 6454, 2}});
  clock->set(kReplayStart + kSecond);
  PcapReplaySocket socket(path, 1.0, clock);
  // Atomic because the replay thread writes these while the test thread reads them.
  std::atomic<int> calls{0};
  std::atomic<bool> refused{false};
  socket.setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) {
    ++calls;
    socket.close();
    try {
      socket.open(6454);
    } catch (const std::system_error&) {
      refused = true;
    }
  });
  socket.open(6454);
  ASSERT_TRUE(awaitFinished(6454, 1));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(refused.load());
}

// A socket that hands over a datagram while it opens, as a replay whose first datagram is due
// at once may before `open` has even returned.
class DeliversWhileOpening : public fakes::FakeUdpSocket {
 public:
  using FakeUdpSocket::open;
  void open(uint16_t port, OVNetworkLinkInterface* link) override {
    // The real open comes first, so the datagram arrives on a socket that is open. It is delivered
    // within this call, which leaves no time to install a handler afterwards.
    FakeUdpSocket::open(port, link);
    receive(IPv4(kSender), {1});
  }
};

class DeliversWhileOpeningFactory : public UdpSocketFactory {
 public:
  bool canCreateSocket() override { return true; }
  OVUdpSocket& createSocket() override {
    sockets.push_back(std::make_unique<DeliversWhileOpening>());
    return *sockets.back();
  }
  // The factory keeps ownership and says so with null. The sockets therefore live as long as the
  // factory, which has to outlive the manager using them.
  std::unique_ptr<OVUdpSocket> releaseSocket(OVUdpSocket&) override { return nullptr; }
  std::vector<std::unique_ptr<DeliversWhileOpening>> sockets;
};

// The handler given to the socket manager is in place before the socket opens, with a link to
// bind or without: a capture's first datagrams (often its only poll reply) come the moment the
// replay opens, and a handler installed after the open lost them.
TEST_F(Replay, TheHandlerGivenAtOpenTakesTheDatagramsDueAtOnce) {
  const auto path = writeFile({{0, 0x0A490001, 6454, 1}, {0, 0x0A490001, 6454, 2}},
                              "nimbrel_udp-s_port6454_link10.73.0.1.pcap");
  // Port 6454 of a socket manager on `factory`, its handler recording into `received`.
  const auto openWith = [](UdpSocketFactory& factory, SocketBindingMode mode, Received& received) {
    auto sockets = std::make_unique<OVSocketManager>(factory, mode, [] { return int64_t(0); });
    EXPECT_NE(sockets->openUdpSocket(
                  6454, [&received](ConnectionInfo& info,
                                    std::span<const uint8_t> data) { received.add(info, data); }),
              nullptr);
    return sockets;
  };
  // The two modes take different ways through the socket manager to the open, and each of them has
  // to install the handler first.
  for (const SocketBindingMode mode : {SocketBindingMode::Direct, SocketBindingMode::PerLink}) {
    SCOPED_TRACE(int(mode));
    fakes::FakeLinkManager links;
    links.addLink("veth-s", IPv4(0x0A490001), IPv4(0xFFFFFF00));
    {
      DeliversWhileOpeningFactory factory;
      Received received;
      auto sockets = openWith(factory, mode, received);
      // No wait is needed: the fake delivered during `openUdpSocket`. An empty list here would
      // mean the handler came after the open.
      EXPECT_EQ(tags(received), std::vector<uint8_t>{1});
      sockets->closeAll();
    }
    // The replay itself, on the stack the server builds: the whole pass arrives.
    clock->set(kReplayStart);
    PcapReplayFactory factory(path, 2.0, clock);
    Received received;
    auto sockets = openWith(factory, mode, received);
    ASSERT_TRUE(awaitFinished(6454, 2));
    EXPECT_EQ(tags(received), (std::vector<uint8_t>{1, 2}));
    sockets->closeAll();
    log.take();
  }
}

TEST_F(Replay, UnloadableFilesLeaveTheSocketClosed) {
  // A capture with a valid header and no packets counts as a failed load, just as a file that does
  // not exist.
  pcaptest::writeBytes(folder / "empty.pcap", pcaptest::fileHeader());
  // The pcap magic number with its bytes reversed, as a machine of the other byte order would
  // write it. The replay does not convert such files; it refuses them.
  pcaptest::writeBytes(folder / "swapped.pcap", pcaptest::fileHeader(0xD4C3B2A1));
  for (const std::string name : {"missing.pcap", "empty.pcap", "swapped.pcap"}) {
    SCOPED_TRACE(name);
    log.take();
    const std::string path = (folder / name).string();
    Received received;
    auto socket = makeSocket(path, 1.0, received);
    // The failure is logged, not thrown. The socket stays closed, which the close below confirms
    // by logging nothing.
    socket->open(6454);
    EXPECT_EQ(log.linesWith("Failed to load PCAP file: " + path).size(), 1u);
    EXPECT_TRUE(log.linesWith("PcapReplaySocket opened").empty());
    socket->close();
    EXPECT_TRUE(log.linesWith("PcapReplaySocket closed").empty());
  }
  EXPECT_EQ(log.linesWith("No UDP packets found in PCAP file").size(), 0u);  // taken above
}

TEST_F(Replay, FactoryKeepsEverySocket) {
  const auto path = writeFile({{0, kReplayLoopback, 6454, 1}});
  log.take();
  {
    PcapReplayFactory factory(path, 2.0, clock);
    EXPECT_TRUE(factory.canCreateSocket());
    OVUdpSocket& first = factory.createSocket();
    OVUdpSocket& second = factory.createSocket();
    EXPECT_NE(dynamic_cast<PcapReplaySocket*>(&first), nullptr);
    // Null tells the caller that it holds a reference and no ownership, so the sockets must not be
    // used after the factory is gone.
    EXPECT_EQ(factory.releaseSocket(first), nullptr);
    EXPECT_EQ(factory.releaseSocket(second), nullptr);
    // One socket is open and the other is not when the block ends; the factory's destructor has to
    // clean up both.
    first.open(6454);
  }
  // The log is checked after the block so that it includes the destructor's line.
  EXPECT_EQ(log.linesWith("Created PcapReplayFactory for file: " + path + " at 2x speed").size(),
            1u);
  EXPECT_EQ(log.linesWith("Created PcapReplaySocket #2 for file: " + path).size(), 1u);
  EXPECT_EQ(log.linesWith("PcapReplayFactory destroyed, cleaned up 2 sockets").size(), 1u);
  EXPECT_FALSE(PcapReplayFactory("", 1.0).canCreateSocket());
}

TEST_F(Replay, OptionCheckRefusesAnUnreadableFileAndASpeedNotAboveZero) {
  const auto path = writeFile({{0, kReplayLoopback, 6454, 1}});
  struct Case {
    std::string file;
    double speed;
    bool ok;
    std::string output, errors;
  };
  const std::string missing = (folder / "missing.pcap").string();
  const std::vector<Case> cases = {
      {"", 0, true, "", ""},
      {path, 0.25, true, "PCAP replay mode enabled:\n  File: " + path + "\n  Speed: 0.25x\n", ""},
      {path, 1.0, true, "PCAP replay mode enabled:\n  File: " + path + "\n  Speed: 1x\n", ""},
      {missing, 1.0, false, "",
       "Error: PCAP replay file not found or not readable: " + missing +
           "\nPlease check the file path and permissions.\n"},
      {path, 0, false, "", "Error: Replay speed must be greater than 0. Got: 0\n"},
      {path, -2, false, "", "Error: Replay speed must be greater than 0. Got: -2\n"},
      {path, std::nan(""), false, "", "Error: Replay speed must be greater than 0. Got: nan\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.speed));
    std::ostringstream output, errors;
    EXPECT_EQ(validatePcapReplayOptions({c.file, c.speed}, output, errors), c.ok);
    EXPECT_EQ(output.str(), c.output);
    EXPECT_EQ(errors.str(), c.errors);
  }
}

}  // namespace
