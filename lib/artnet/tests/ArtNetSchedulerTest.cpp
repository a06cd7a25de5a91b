#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArtNetPacketImages.h"
#include "ArtNetScheduler.h"
#include "CapturedLogLines.h"
#include "CountingStatistics.h"
#include "OVSocketManager.h"
#include "SocketLayerFakes.h"

namespace {

constexpr uint64_t kMs = 1000;
const IPv4 kScheduledNode = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kOtherNode = IPv4::fromOctets(10, 0, 0, 6);

class ArtNetSchedulerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ArtNetScheduler> makeScheduler(int32_t spacingMs = 15,
                                                 IStatisticsReporter* statistics = nullptr) {
    return std::make_unique<ArtNetScheduler>([this] { return clock.load(); }, sockets, spacingMs,
                                             statistics, &links);
  }
  fakes::FakeUdpSocket& openSocket() {
    EXPECT_NE(sockets.openUdpSocket(artnet::ARTNET_PORT), nullptr);
    return *factory.created.back();
  }
  static std::vector<uint8_t> todRequest(uint8_t address) {
    const uint8_t addresses[] = {address};
    const auto image = artnet::buildArtTodRequest(0, addresses);
    return {image.begin(), image.end()};
  }

  std::atomic<int64_t> clock{10'000'000};
  fakes::FakeLinkManager links;
  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
};

TEST_F(ArtNetSchedulerTest, PacketsToOneNodeAreSpacedAndGoOutWhenDue) {
  auto scheduler = makeScheduler();
  fakes::FakeUdpSocket& socket = openSocket();
  const uint64_t t = uint64_t(clock.load());
  std::vector<uint64_t> due;
  for (uint8_t i = 0; i < 3; ++i) {
    uint64_t granted = 0;
    ASSERT_TRUE(scheduler->schedule(t, todRequest(i), kScheduledNode, nullptr,
                                    ArtNetScheduler::Spacing::PerDestination, &granted));
    due.push_back(granted);
  }
  uint64_t other = 0;
  ASSERT_TRUE(scheduler->schedule(t, todRequest(9), kOtherNode, nullptr,
                                  ArtNetScheduler::Spacing::PerDestination, &other));
  EXPECT_EQ(due, (std::vector<uint64_t>{t, t + 15 * kMs, t + 30 * kMs}));
  EXPECT_EQ(other, t) << "another address is not held back";

  scheduler->tick();
  ASSERT_EQ(socket.sent.size(), 2u);
  EXPECT_EQ(socket.sent[0].data[24], 0) << "equal due times keep their insertion order";
  EXPECT_EQ(socket.sent[1].destination, kOtherNode);
  EXPECT_EQ(socket.sent[0].port, artnet::ARTNET_PORT);
  clock += 15 * kMs - 1;
  scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 2u);
  clock += 1;
  scheduler->tick();
  ASSERT_EQ(socket.sent.size(), 3u);
  EXPECT_EQ(socket.sent[2].data[24], 1);
  clock += 15 * kMs;
  scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 4u);
  EXPECT_EQ(scheduler->queuedCount(), 0u);
}

TEST_F(ArtNetSchedulerTest, ZeroOrNegativeSpacingKeepsTheTimeAskedAndTracksNothing) {
  for (int32_t spacingMs : {0, -4}) {
    SCOPED_TRACE(spacingMs);
    auto scheduler = makeScheduler(spacingMs);
    EXPECT_FALSE(scheduler->spacingEnabled());
    const uint64_t t = uint64_t(clock.load());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(scheduler->adjustTimestampForIpDelay(t, kScheduledNode), t);
    uint64_t granted = 0;
    ASSERT_TRUE(scheduler->schedule(t, todRequest(0), kScheduledNode, nullptr,
                                    ArtNetScheduler::Spacing::PerDestination, &granted));
    EXPECT_EQ(granted, t);
    EXPECT_TRUE(scheduler->trackedAddresses().empty());
  }
}

TEST_F(ArtNetSchedulerTest, TheAdjustRuleStepsPastQueuedAndRecurringPacketsToTheAddress) {
  struct Case {
    std::string name;
    int64_t askedAfterPoll;  // relative to the recurring ArtPoll's next due time
    int64_t expectedAfterPoll;
  };
  const std::vector<Case> cases = {
      {"5 ms after the ArtPoll moves to its due time + 15 ms", 5, 15},
      {"20 ms after it keeps its time", 20, 20},
      {"5 ms before it also moves past it", -5, 15},
      {"exactly 15 ms before it keeps its time", -15, -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = makeScheduler();
    ASSERT_EQ(scheduler->addRecurringArtPoll(1000 * kMs, kScheduledNode, 0, 0xF0, 1, 2), 0);
    const int64_t pollDue = clock.load() + int64_t(1000 * kMs);
    const uint64_t asked = uint64_t(pollDue + c.askedAfterPoll * int64_t(kMs));
    EXPECT_EQ(scheduler->adjustTimestampForIpDelay(asked, kScheduledNode),
              uint64_t(pollDue + c.expectedAfterPoll * int64_t(kMs)));
  }

  // A queued packet 10 ms after the time asked pushes the new one past it; one already
  // behind the time asked does not.
  auto scheduler = makeScheduler();
  const uint64_t t = uint64_t(clock.load());
  ASSERT_TRUE(scheduler->schedule(t + 10 * kMs, todRequest(1), kScheduledNode, nullptr));
  ASSERT_TRUE(scheduler->schedule(t - 10 * kMs, todRequest(2), kScheduledNode, nullptr));
  EXPECT_EQ(scheduler->adjustTimestampForIpDelay(t, kScheduledNode), t + 25 * kMs);
  // The granted time is recorded: the next request starts from it.
  EXPECT_EQ(scheduler->adjustTimestampForIpDelay(t, kScheduledNode), t + 40 * kMs);
}

TEST_F(ArtNetSchedulerTest, TheEarliestGapIsTheFirstFreeSpanToTheAddress) {
  using Spacing = ArtNetScheduler::Spacing;
  const uint64_t t = uint64_t(clock.load());
  struct Case {
    std::string name;
    std::function<void(ArtNetScheduler&)> arrange;
    uint64_t expected;
  };
  const auto spaced = [&](ArtNetScheduler& s, uint64_t at) {
    ASSERT_TRUE(s.schedule(at, todRequest(1), kScheduledNode, nullptr, Spacing::PerDestination));
  };
  const auto plain = [&](ArtNetScheduler& s, uint64_t at) {
    ASSERT_TRUE(s.schedule(at, todRequest(1), kScheduledNode, nullptr));
  };
  const std::vector<Case> cases = {
      {"nothing for the address: the time asked", [](ArtNetScheduler&) {}, t},
      {"a plan far ahead does not hold it back; what may just have left does",
       [&](ArtNetScheduler& s) {
         spaced(s, t + 250 * kMs);
         spaced(s, t + 500 * kMs);
       },
       t + 15 * kMs},
      {"spans narrower than the gap are skipped",
       [&](ArtNetScheduler& s) {
         plain(s, t + 10 * kMs);
         plain(s, t + 30 * kMs);
       },
       t + 45 * kMs},
      {"a packet due just before the time asked and not sent yet",
       [&](ArtNetScheduler& s) { plain(s, t - 5 * kMs); }, t + 10 * kMs},
      {"a recurring ArtPoll pushes it back into a queued packet's range, which then counts",
       [&](ArtNetScheduler& s) {
         plain(s, t + 30 * kMs);
         ASSERT_EQ(s.addRecurringArtPoll(5 * kMs, kScheduledNode, 0, 0xF0, 1, 2), 0);
       },
       t + 45 * kMs},
      {"a packet sent 5 ms ago",
       [&](ArtNetScheduler& s) {
         spaced(s, t - 5 * kMs);
         s.tick();
         ASSERT_EQ(s.queuedCount(), 0u);
       },
       t + 10 * kMs},
  };
  openSocket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = makeScheduler();
    c.arrange(*scheduler);
    uint64_t granted = 0;
    ASSERT_TRUE(scheduler->schedule(t, todRequest(2), kScheduledNode, nullptr, Spacing::EarliestGap,
                                    &granted));
    EXPECT_EQ(granted, c.expected);
  }

  // The plan ahead stays the address's latest grant: the next packet behind it still waits.
  auto scheduler = makeScheduler();
  spaced(*scheduler, t + 500 * kMs);
  uint64_t command = 0;
  ASSERT_TRUE(scheduler->schedule(t, todRequest(2), kScheduledNode, nullptr, Spacing::EarliestGap,
                                  &command));
  EXPECT_EQ(command, t + 15 * kMs);
  EXPECT_EQ(scheduler->adjustTimestampForIpDelay(t, kScheduledNode), t + 515 * kMs);
}

TEST_F(ArtNetSchedulerTest, AFullQueueRefusesTheHundredAndFirstUntilATickSendsDuePackets) {
  auto scheduler = makeScheduler();
  fakes::FakeUdpSocket& socket = openSocket();
  const uint64_t t = uint64_t(clock.load());
  for (int i = 0; i < 100; ++i) {
    const IPv4 destination(kScheduledNode.value() + uint32_t(i % 3));
    ASSERT_TRUE(scheduler->schedule(t + uint64_t(i % 2) * 1000 * kMs, todRequest(uint8_t(i)),
                                    destination, nullptr))
        << i;
  }
  EXPECT_FALSE(scheduler->schedule(t, todRequest(0), kScheduledNode, nullptr));
  const auto tracked = scheduler->trackedAddresses();
  EXPECT_FALSE(scheduler->schedule(t, todRequest(0), IPv4::fromOctets(10, 9, 9, 9), nullptr,
                                   ArtNetScheduler::Spacing::PerDestination));
  EXPECT_EQ(scheduler->trackedAddresses(), tracked) << "a refused packet reserves no slot";
  std::vector<uint8_t> tooLarge(ArtNetScheduler::MAX_PACKET_SIZE + 1, 0);
  scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 50u);
  EXPECT_TRUE(scheduler->schedule(t, todRequest(0), kScheduledNode, nullptr));
  EXPECT_FALSE(scheduler->schedule(t, tooLarge, kScheduledNode, nullptr));
}

TEST_F(ArtNetSchedulerTest, ARecurringBroadcastArtPollGoesToEveryEnabledLinkOnce) {
  CountingStatistics statistics;
  auto scheduler = makeScheduler(15, &statistics);
  fakes::FakeUdpSocket& socket = openSocket();
  auto& first =
      links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 0, 0, 0));
  auto& second =
      links.addLink("eth1", IPv4::fromOctets(192, 168, 1, 2), IPv4::fromOctets(255, 255, 255, 0));
  auto& disabled =
      links.addLink("eth2", IPv4::fromOctets(172, 16, 0, 1), IPv4::fromOctets(255, 255, 0, 0));
  links.addLink("nobroadcast", IPv4(), IPv4(0xFFFFFFFF));
  links.disable(&disabled);

  const int32_t id = scheduler->addRecurringArtPoll(2900 * kMs, IPv4(), 0, 0xF0, 0x7FF0, 0x5D4E);
  ASSERT_GE(id, 0);
  scheduler->tick();
  EXPECT_TRUE(socket.sent.empty()) << "first due one interval from now";
  clock += int64_t(2900 * kMs);
  scheduler->tick();
  ASSERT_EQ(socket.sent.size(), 2u);
  EXPECT_EQ(socket.sent[0].destination, IPv4::fromOctets(10, 255, 255, 255));
  EXPECT_EQ(socket.sent[0].link, &first);
  EXPECT_EQ(socket.sent[1].destination, IPv4::fromOctets(192, 168, 1, 255));
  EXPECT_EQ(socket.sent[1].link, &second);
  EXPECT_EQ(socket.sent[0].data.size(), 22u);
  EXPECT_EQ(socket.sent[0].data[13], 0xF0);
  EXPECT_EQ(statistics.counts["ArtNet/poll"], 1) << "one poll, however many links";

  // Three intervals late: one catch-up interval per tick.
  clock += int64_t(3 * 2900 * kMs);
  for (int i = 0; i < 4; ++i) scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 2u + 3 * 2);

  links.disable(&first);
  links.disable(&second);
  clock += int64_t(2900 * kMs);
  scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 8u) << "no enabled link: not sent at all";

  scheduler->removeRecurring(id);
  EXPECT_EQ(scheduler->recurringCount(), 0u);
}

TEST_F(ArtNetSchedulerTest, TheRecurringTableRefusesTheHundredAndFirstEntry) {
  auto scheduler = makeScheduler();
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(scheduler->addRecurringArtPoll(kMs, kScheduledNode, 0, 0, 0, 0), i);
  EXPECT_EQ(scheduler->addRecurringArtPoll(kMs, kScheduledNode, 0, 0, 0, 0), -1);
  scheduler->removeRecurring(42);
  EXPECT_EQ(scheduler->addRecurringArtPoll(kMs, kScheduledNode, 0, 0, 0, 0), 101)
      << "ids keep counting";
}

TEST_F(ArtNetSchedulerTest, AQueuedPacketKeepsItsSendingLinkNotAConnectionRecord) {
  auto scheduler = makeScheduler();
  fakes::FakeUdpSocket& socket = openSocket();
  auto& link = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 0, 0, 0));
  {
    // The node's connection record may be moved or erased before the packet leaves.
    auto connection = std::make_unique<ConnectionInfo>();
    connection->link = &link;
    connection->sourceIp = kScheduledNode;
    ASSERT_TRUE(scheduler->schedule(uint64_t(clock.load()) + 200 * kMs, todRequest(3),
                                    connection->sourceIp, connection->link));
  }
  clock += int64_t(200 * kMs);
  scheduler->tick();
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0].link, &link);
  EXPECT_EQ(socket.sent[0].destination, kScheduledNode);
}

TEST_F(ArtNetSchedulerTest, WithoutTheSocketNothingIsSentAndEveryEntryIsKept) {
  auto scheduler = makeScheduler();
  ASSERT_TRUE(scheduler->schedule(uint64_t(clock.load()), todRequest(0), kScheduledNode, nullptr));
  scheduler->tick();
  EXPECT_EQ(scheduler->queuedCount(), 1u);
  fakes::FakeUdpSocket& socket = openSocket();
  scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 1u);
}

TEST_F(ArtNetSchedulerTest, StaleAddressesArePrunedOnTheHundredAndFirstTick) {
  auto scheduler = makeScheduler();
  openSocket();
  const uint64_t t = uint64_t(clock.load());
  scheduler->adjustTimestampForIpDelay(t, kScheduledNode);
  clock += int64_t(31 * kMs);  // more than twice the spacing
  scheduler->adjustTimestampForIpDelay(uint64_t(clock.load()), kOtherNode);
  for (int i = 0; i < 100; ++i) scheduler->tick();
  EXPECT_EQ(scheduler->trackedAddresses().size(), 2u);
  scheduler->tick();
  const auto tracked = scheduler->trackedAddresses();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].first, kOtherNode.value());

  // With the spacing off, ticks are not counted and nothing is tracked to prune.
  auto unspaced = makeScheduler(0);
  for (int i = 0; i < 202; ++i) unspaced->tick();
  EXPECT_TRUE(unspaced->trackedAddresses().empty());
}

TEST_F(ArtNetSchedulerTest, AFullTrackingMapWarnsAndStillSchedules) {
  auto scheduler = makeScheduler();
  const uint64_t t = uint64_t(clock.load());
  for (uint32_t i = 0; i < 100; ++i) scheduler->adjustTimestampForIpDelay(t, IPv4(0x0A000100 + i));
  mx::test::CapturedLogLines log;
  uint64_t granted = 0;
  ASSERT_TRUE(scheduler->schedule(t, todRequest(0), IPv4(0x0A000200), nullptr,
                                  ArtNetScheduler::Spacing::PerDestination, &granted));
  EXPECT_EQ(granted, t);
  EXPECT_EQ(log.linesWith("IP tracking map full, delay enforcement may be incomplete").size(), 1u);
  EXPECT_EQ(log.records().at(0).severity, OVLogging::Severity::warning);
  // Queued packets to that address still space the next one.
  EXPECT_EQ(scheduler->adjustTimestampForIpDelay(t, IPv4(0x0A000200)), t + 15 * kMs);
  // Answers to a crowd of new addresses keep it full: the warning is not repeated for each.
  for (uint32_t i = 0; i < 50; ++i) scheduler->adjustTimestampForIpDelay(t, IPv4(0x0A000300 + i));
  EXPECT_EQ(log.linesWith("IP tracking map full").size(), 1u);
}

TEST_F(ArtNetSchedulerTest, ArtRdmAnswersAreSpacedSizedFromTheirLengthAndReported) {
  CountingStatistics statistics;
  auto scheduler = makeScheduler(15, &statistics);
  fakes::FakeUdpSocket& socket = openSocket();
  auto& link = links.addLink("eth0", IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(255, 0, 0, 0));
  std::vector<uint8_t> rdm(25, 0);
  rdm[0] = 0x01;
  rdm[1] = 24;  // message length
  EXPECT_FALSE(
      scheduler->scheduleArtRdmPacket(kScheduledNode, &link, ArtNetUniverseAddress(0x0123), {}));
  EXPECT_EQ(scheduler->queuedCount(), 0u);
  ASSERT_TRUE(
      scheduler->scheduleArtRdmPacket(kScheduledNode, &link, ArtNetUniverseAddress(0x0123), rdm));
  ASSERT_TRUE(
      scheduler->scheduleArtRdmPacket(kScheduledNode, nullptr, ArtNetUniverseAddress(0x0123), rdm));
  const auto queued = scheduler->queuedPackets();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].first - queued[0].first, 15 * kMs);
  EXPECT_EQ(queued[0].second.length, 49);
  EXPECT_EQ(queued[0].second.data[21], 0x01);
  EXPECT_EQ(queued[0].second.data[23], 0x23);
  EXPECT_EQ(queued[0].second.link, &link);
  EXPECT_EQ(queued[1].second.link, nullptr);

  const auto ipProg = artnet::buildArtIpProgDhcp();
  ASSERT_TRUE(scheduler->schedule(uint64_t(clock.load()), ipProg, kOtherNode, nullptr));
  ASSERT_TRUE(scheduler->schedule(uint64_t(clock.load()), todRequest(1), kOtherNode, nullptr));
  std::vector<uint8_t> address(107, 0);
  artnet::writeArtNetHeader(address, artnet::OP_ADDRESS);
  ASSERT_TRUE(scheduler->schedule(uint64_t(clock.load()), address, kOtherNode, nullptr));
  clock += int64_t(15 * kMs);
  scheduler->tick();
  EXPECT_EQ(socket.sent.size(), 5u);
  EXPECT_EQ(socket.sent.front().data.size(), 49u);
  EXPECT_EQ(statistics.counts,
            (std::map<std::string, int>{
                {"ArtNet/Rdm", 2}, {"ArtNet/IpProg", 1}, {"ArtNet/TodRequest", 1}}));
}

TEST_F(ArtNetSchedulerTest, ConcurrentProducersGetSpacedSlotsWhileTheTickSends) {
  auto scheduler = makeScheduler();
  fakes::FakeUdpSocket& socket = openSocket();
  std::atomic<bool> stop{false};
  // The clock stands while producers queue (a producer asking with a stale clock would get a
  // slot in the past, which is sent at once); the tick still takes due packets out meanwhile.
  std::thread ticker([&] {
    while (!stop) scheduler->tick();
  });
  std::mutex grantedMutex;
  std::map<uint32_t, std::vector<uint64_t>> granted;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 20; ++i) {
        const IPv4 destination = (i + p) % 2 ? kScheduledNode : kOtherNode;
        uint64_t due = 0;
        if (scheduler->schedule(uint64_t(clock.load()), todRequest(uint8_t(i)), destination,
                                nullptr, ArtNetScheduler::Spacing::PerDestination, &due)) {
          std::lock_guard lock(grantedMutex);
          granted[destination.value()].push_back(due);
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  stop = true;
  ticker.join();
  for (int i = 0; i < 1000 && scheduler->queuedCount() > 0; ++i) {
    clock += int64_t(kMs);
    scheduler->tick();
  }
  size_t total = 0;
  for (auto& [address, times] : granted) {
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i] - times[i - 1], 15 * kMs);
    total += times.size();
  }
  EXPECT_EQ(total, 80u);
  EXPECT_EQ(socket.sent.size(), total);
}

}  // namespace
