// sACN from real senders in a second network namespace, received by multicast on our link
// through the live socket layer into the universe inputs: OLA's E1.31 plugin, and a small
// python3 E1.31 source (sacn_sender.py) for priorities, time-outs, fall-back and
// synchronization. Time-outs run on the universe graph's injected clock; real time passes
// only while a datagram travels.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "BoostUdpFactory.h"
#include "NetworkNamespace.h"
#include "OVSocketManager.h"
#include "OVX86NetworkLinkManager.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "SacnDispatcher.h"
#include "SacnFixtures.h"
#include "SacnMulticastRegistry.h"
#include "UniverseInputTable.h"

namespace {

using mx::test::NetworkNamespace;

constexpr auto kWait = std::chrono::seconds(5);

// What a tap received, for waiting across threads.
class WaitingTap : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    std::lock_guard lock(mutex_);
    frames_.emplace_back(frame.data, frame.data + frame.length);
    changed_.notify_all();
  }
  void onSourceTimedOut(UniverseOwner*) override {
    std::lock_guard lock(mutex_);
    ++timeouts_;
  }
  bool waitForFrames(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return frames_.size() >= count; });
  }
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<uint8_t> last() {
    std::lock_guard lock(mutex_);
    return frames_.empty() ? std::vector<uint8_t>{} : frames_.back();
  }
  int timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> frames_;
  int timeouts_ = 0;
};

// Counts the checked data packets (every one is recorded as observed), so that a test can
// tell a dropped packet from one still on its way.
class CountingObserved : public sacn_test::FakeObservedRegistry {
 public:
  using FakeObservedRegistry::record;
  void record(ObservedUniverseList list, uint16_t universe, uint16_t slotCount, IPv4 source,
              const ObservedSenderReport& report) override {
    FakeObservedRegistry::record(list, universe, slotCount, source, report);
    changed.notify_all();
  }
  bool waitForRecords(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return records.size() >= count; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  std::condition_variable_any changed;
};

class SacnPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    bed = std::make_unique<mx::test::NetnsTestbed>();
    ours = &bed->addNamespace("ours");
    peer = &bed->addNamespace("peer");
    bed->addVethPair(*ours, "mxs0", *peer, "mxs1");
    ours->addAddress("mxs0", "10.72.0.1/24");
    peer->addAddress("mxs1", "10.72.0.2/24");
    ours->run([this] {
      links = std::make_unique<OVX86NetworkLinkManager>();
      factory = std::make_unique<BoostUdpFactory>();
      sockets = std::make_unique<OVSocketManager>(*factory, SocketBindingMode::PerLink);
      udp = sockets->openUdpSocket(sacn::ACN_SDT_MULTICAST_PORT);
      udp->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        dispatcher.handleBuffer(bytes.data(), bytes.size(), info);
      });
    });
    ASSERT_NE(udp, nullptr);
    memberships.setSocket(udp);
    inputs = std::make_unique<UniverseInputTable>(&memberships);
  }

  void TearDown() override {
    if (sender) sender->stop();
    if (control >= 0) ::close(control);
    if (inputs) {
      inputs->removeUniverseTap(sacnAddress(1), &tap);
      inputs.reset();
    }
    memberships.setSocket(nullptr);
    sockets.reset();
    factory.reset();
    if (ours) ours->run([this] { links.reset(); });
    bed.reset();
  }

  // olad in the peer namespace, its E1.31 output patched to universe 1 (priority 100).
  std::unique_ptr<mx::test::OlaPeer> startOla() {
    mx::test::OlaPeerOptions options;
    options.e131Ip = "10.72.0.2";
    auto ola = std::make_unique<mx::test::OlaPeer>(*peer, options);
    ola->patchChecked(mx::test::OlaPeer::kE131Device, 0, 1);
    return ola;
  }

  static UniverseAddress sacnAddress(uint16_t universe) {
    return {UniverseAddress::SacnInputKind, 0, universe};
  }
  SacnInputPort& port() { return inputs->sacnPort(0); }

  void advance(int64_t micros) {
    now += micros;
    manager.tick();
  }

  struct Packet {
    std::string cid = "0a";
    int priority = 100;
    int sequence = 1;
    int value = 0;
    int slots = 512;
    int syncAddress = 0;
    int options = 0;
  };
  static std::string script() {
    const char* source = std::getenv("MARLIX_SOURCE_DIR");
    return std::string(source ? source : ".") + "/lib/artnet/tests/peer/sacn_sender.py";
  }
  // The python3 source runs in the peer namespace for the whole test and sends one packet
  // per command datagram, answering once it has sent it.
  void startSender() {
    sender = peer->spawn({"python3", script(), "serve", "--control-port",
                          std::to_string(kControlPort), "--interface", "10.72.0.2"});
    ASSERT_TRUE(sender->waitForOutput("ready", 15000)) << sender->output();
    control = ours->run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
    ASSERT_GE(control, 0);
  }
  void command(const std::string& json) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kControlPort);
    to.sin_addr.s_addr = htonl(IPv4::fromOctets(10, 72, 0, 2).value());
    ASSERT_EQ(::sendto(control, json.data(), json.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)),
              ssize_t(json.size()));
    pollfd ready{control, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the sender did not answer: " << sender->output();
    char reply[16];
    ASSERT_GT(::recv(control, reply, sizeof(reply), 0), 0);
  }
  // Sends one data packet from the peer namespace and waits until it has been checked.
  void sendData(const Packet& packet, int universe = 1) {
    const size_t before = observed.count();
    command("{\"kind\": \"data\", \"universe\": " + std::to_string(universe) + ", \"cid\": \"" +
            packet.cid + "\", \"priority\": " + std::to_string(packet.priority) +
            ", \"sequence\": " + std::to_string(packet.sequence) + ", \"value\": " +
            std::to_string(packet.value) + ", \"slots\": " + std::to_string(packet.slots) +
            ", \"sync_address\": " + std::to_string(packet.syncAddress) +
            ", \"options\": " + std::to_string(packet.options) + "}");
    ASSERT_TRUE(observed.waitForRecords(before + 1)) << "the data packet did not arrive";
    settle();
  }
  // A packet is recorded as observed before its port takes it: the receive handler runs
  // under the socket's intake lock, so taking that lock waits for it to finish.
  void settle() { std::lock_guard lock(*udp->intakeLock()); }
  // Sync packets are not observed: a data packet of another universe follows each as a
  // marker, so that the sync has been handled when the marker arrives.
  void sendSync(int syncAddress, int sequence) {
    command("{\"kind\": \"sync\", \"sync_address\": " + std::to_string(syncAddress) +
            ", \"sequence\": " + std::to_string(sequence) + "}");
    sendData({.slots = 1}, syncAddress);
  }

  std::unique_ptr<mx::test::NetnsTestbed> bed;
  NetworkNamespace* ours = nullptr;
  NetworkNamespace* peer = nullptr;
  std::atomic<int64_t> now{sacn_test::kStart};
  UniverseManager manager{[this] { return now.load(); }};
  SacnMulticastRegistry memberships;
  CountingObserved observed;
  SacnDispatcher dispatcher{SacnReceiveContext{&observed}};
  std::unique_ptr<OVX86NetworkLinkManager> links;
  std::unique_ptr<BoostUdpFactory> factory;
  std::unique_ptr<OVSocketManager> sockets;
  OVUdpSocket* udp = nullptr;
  std::unique_ptr<UniverseInputTable> inputs;
  WaitingTap tap;
  static constexpr uint16_t kControlPort = 9999;
  std::unique_ptr<mx::test::BackgroundProcess> sender;
  int control = -1;
};

TEST_F(SacnPeer, OlaE131OutputReachesTheWatchedPortByMulticast) {
  MX_SKIP_WITHOUT_PROGRAM("olad");
  ASSERT_TRUE(inputs->addUniverseTap(sacnAddress(1), &tap));
  ASSERT_EQ(memberships.joinedGroups(), std::vector<IPv4>{IPv4::fromOctets(239, 255, 0, 1)});

  auto olad = startOla();
  mx::test::OlaPeer& ola = *olad;
  ASSERT_TRUE(ola.setDmx(1, {10, 20, 30, 40}).ok());
  ASSERT_TRUE(tap.waitForFrames(1)) << ola.log();
  const std::vector<uint8_t> frame = tap.frames().front();
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4),
            (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(port().attachedSources(), 1);
  const auto record = observed.records.front();
  EXPECT_EQ(record.universe, 1);
  EXPECT_EQ(record.source, IPv4::fromOctets(10, 72, 0, 2));

  // olad (E1.31 priority 100) and a second source at 150 with another CID: the higher one
  // takes the universe; when it falls silent the universe falls back to olad.
  startSender();
  sendData({.cid = "5e", .priority = 150, .value = 150});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 150));
  EXPECT_EQ(port().priority(), 150);
  ASSERT_TRUE(ola.setDmx(1, {11, 21, 31, 41}).ok());
  ASSERT_TRUE(observed.waitForRecords(3));
  settle();
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 150));
  advance(2'600'000);
  EXPECT_EQ(port().attachedSources(), 0);
  const size_t frames = tap.frames().size();
  ASSERT_TRUE(ola.setDmx(1, {12, 22, 32, 42}).ok());
  ASSERT_TRUE(tap.waitForFrames(frames + 1)) << ola.log();
  const std::vector<uint8_t> fallBack = tap.last();
  ASSERT_GE(fallBack.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(fallBack.begin(), fallBack.begin() + 4),
            (std::vector<uint8_t>{12, 22, 32, 42}));
  EXPECT_EQ(port().priority(), 100);
}

TEST_F(SacnPeer, TwoSourcesFollowPriorityTimeOutAndFallBack) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  startSender();
  ASSERT_TRUE(inputs->addUniverseTap(sacnAddress(1), &tap));
  sendData({.cid = "a1", .priority = 100, .sequence = 1, .value = 100});
  ASSERT_EQ(tap.frames().size(), 1u);
  sendData({.cid = "b2", .priority = 150, .sequence = 1, .value = 150});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 150));
  EXPECT_EQ(port().attachedSources(), 1);

  sendData({.cid = "a1", .priority = 100, .sequence = 2, .value = 101});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 150));

  advance(2'500'001);
  EXPECT_EQ(port().attachedSources(), 0);
  EXPECT_EQ(tap.timeouts(), 1);
  sendData({.cid = "a1", .priority = 100, .sequence = 3, .value = 102});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 102));
  EXPECT_EQ(port().priority(), 100);

  // An old sequence number is dropped.
  sendData({.cid = "a1", .priority = 100, .sequence = 2, .value = 99});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 102));
  EXPECT_EQ(port().source(0).outOfSequenceDrops(), 1u);
}

TEST_F(SacnPeer, SynchronizationAndForceSynchronizationHoldFrames) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  startSender();
  ASSERT_TRUE(inputs->addUniverseTap(sacnAddress(1), &tap));
  sendData({.sequence = 1, .value = 1, .syncAddress = 7});
  EXPECT_EQ(memberships.userCount(7), 1u);
  ASSERT_EQ(tap.frames().size(), 1u);  // not synchronous before the first sync

  sendSync(7, 1);
  sendData({.sequence = 2, .value = 2, .syncAddress = 7});
  EXPECT_EQ(tap.frames().size(), 1u);
  sendSync(7, 2);
  ASSERT_EQ(tap.frames().size(), 2u);
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 2));

  // The syncs stop while data goes on: frames stay held without Force_Synchronization.
  advance(1'500'000);
  sendData({.sequence = 3, .value = 3, .syncAddress = 7});
  advance(1'500'000);
  EXPECT_TRUE(port().source(0).isHolding());
  sendData({.sequence = 4, .value = 4, .syncAddress = 7});
  EXPECT_EQ(tap.frames().size(), 2u);
  sendData({.sequence = 5, .value = 5, .syncAddress = 7, .options = 0x20});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 5));

  // Leaving synchronization leaves the synchronization universe's group.
  sendData({.sequence = 6, .value = 6});
  EXPECT_EQ(memberships.userCount(7), 0u);
  EXPECT_EQ(memberships.joinedGroups(), std::vector<IPv4>{IPv4::fromOctets(239, 255, 0, 1)});
}

TEST_F(SacnPeer, AStreamTerminatedPacketFallsBackToOlaAtOnce) {
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("python3");
  ASSERT_TRUE(inputs->addUniverseTap(sacnAddress(1), &tap));
  auto olad = startOla();
  mx::test::OlaPeer& ola = *olad;
  ASSERT_TRUE(ola.setDmx(1, {10, 20, 30, 40}).ok());
  ASSERT_TRUE(tap.waitForFrames(1)) << ola.log();
  ASSERT_EQ(port().priority(), 100);

  // The python3 source at 150 takes the universe over from olad.
  startSender();
  sendData({.cid = "5e", .priority = 150, .sequence = 1, .value = 150});
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 150));
  EXPECT_EQ(port().priority(), 150);

  // Its terminated packet hands the universe back to olad's very next frame, with no
  // time-out passing on the graph's clock; its own levels are not taken.
  using Clock = std::chrono::steady_clock;
  const auto terminated = Clock::now();
  sendData({.cid = "5e", .priority = 150, .sequence = 2, .value = 7, .options = 0x40});
  const auto released = Clock::now();
  EXPECT_EQ(tap.last(), std::vector<uint8_t>(512, 150));
  EXPECT_EQ(port().attachedSources(), 0);
  EXPECT_EQ(tap.timeouts(), 1);
  ASSERT_TRUE(ola.setDmx(1, {12, 22, 32, 42}).ok());
  const auto oladSent = Clock::now();
  const std::vector<uint8_t> expected{12, 22, 32, 42};
  const auto startsWithOladsLevels = [&] {
    const std::vector<uint8_t> frame = tap.last();
    return frame.size() >= 4 && std::equal(expected.begin(), expected.end(), frame.begin());
  };
  while (!startsWithOladsLevels() && Clock::now() < oladSent + kWait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto fellBack = Clock::now();
  ASSERT_TRUE(startsWithOladsLevels()) << ola.log();
  EXPECT_EQ(port().priority(), 100);
  // Real time too stays well inside the 2.5 s a silent source is given.
  EXPECT_LT(fellBack - terminated, std::chrono::milliseconds(2500));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::printf(
      "terminated packet sent to source released: %.1f ms; olad's next frame taken %.1f ms "
      "after ola_set_dmx returned; %.1f ms in all\n",
      ms(released - terminated), ms(fellBack - oladSent), ms(fellBack - terminated));
}

}  // namespace
