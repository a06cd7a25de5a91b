// The manager service on a fake socket, clock and generator: when it polls (listening,
// back-off, suppression by another manager, no snooping), what one poll step sends, the local
// roles' announcements and poll answers, and the pacing of security events.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "ManagerService.h"
#include "ManagerServiceTestSupport.h"

namespace signet {
namespace {

using namespace signet::test;

struct ServiceBench {
  explicit ServiceBench(std::vector<KeySet> keySets, std::vector<std::string> scopes = {"local"},
                        uint32_t roleCode = 0, bool snoop = true,
                        uint8_t mode = kSecurityModeSecure) {
    dispatcher = std::make_shared<Dispatcher>(socket);
    ManagerConfig config;
    config.tuid = kManagerTuid;
    config.roleCode = roleCode;
    config.securityMode = mode;
    config.deviceLabel = "Marlix";
    config.modelDescription = "Marlix";
    ManagerServiceOptions options;
    options.randomWord = random.function();
    options.snoopPolls = snoop;
    service = std::make_unique<ManagerService>(
        config, [this] { return clock.now; }, dispatcher, std::move(keySets), options);
    service->setScopes(scopes);
  }
  ~ServiceBench() { service.reset(); }

  void deliver(const std::vector<uint8_t>& datagram, IPv4 from = IPv4::fromOctets(10, 0, 0, 9)) {
    socket.receive(from, datagram, kPollGroup);
  }

  fakes::FakeUdpSocket socket;
  ManualClock clock;
  ScriptedRandom random;
  std::shared_ptr<Dispatcher> dispatcher;
  std::unique_ptr<ManagerService> service;
};

std::vector<KeySet> oneKeySet() {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "studio"));
  return sets;
}

enum class ManagerAction { Tick, Rival, Replay, Forged, OwnTuid, OtherScope };

struct ManagerStep {
  int64_t atMs;
  ManagerAction action;
  bool polled;  // for Tick
  PollState state;
};

struct ManagerScenario {
  const char* name;
  std::vector<uint32_t> backOffs;  // milliseconds, in order of drawing
  bool snoop;
  std::vector<ManagerStep> steps;
};

TEST(ManagerServiceTest, PollStateMachine) {
  using S = PollState;
  using A = ManagerAction;
  const ManagerScenario scenarios[] = {
      {"listen 10.5 s, back off, then every 3 s",
       {250},
       true,
       {{0, A::Tick, false, S::Listening},
        {10499, A::Tick, false, S::Listening},
        {10500, A::Tick, false, S::BackingOff},
        {10749, A::Tick, false, S::BackingOff},
        {10750, A::Tick, true, S::Polling},
        {13749, A::Tick, false, S::Polling},
        {13750, A::Tick, true, S::Polling},
        // Another manager does not stop one that polls already.
        {14000, A::Rival, false, S::Polling},
        {16750, A::Tick, true, S::Polling}}},
      {"a back-off of 0 polls at once",
       {0},
       true,
       {{0, A::Tick, false, S::Listening}, {10500, A::Tick, true, S::Polling}}},
      {"another manager keeps it suppressed until 9 s pass",
       {100},
       true,
       {{0, A::Tick, false, S::Listening},
        {3000, A::Rival, false, S::Listening},
        {10500, A::Tick, false, S::Suppressed},
        {11000, A::Rival, false, S::Suppressed},
        {19999, A::Tick, false, S::Suppressed},
        {20000, A::Tick, false, S::BackingOff},
        {20099, A::Tick, false, S::BackingOff},
        {20100, A::Tick, true, S::Polling}}},
      {"another manager during the back-off",
       {400, 0},
       true,
       {{10500, A::Tick, false, S::BackingOff},
        {10600, A::Rival, false, S::Suppressed},
        {10900, A::Tick, false, S::Suppressed},
        {19599, A::Tick, false, S::Suppressed},
        {19600, A::Tick, true, S::Polling}}},
      {"replays, forgeries, the own TUID and other scopes do not count",
       {0},
       true,
       {{2000, A::Rival, false, S::Listening},
        {9000, A::Replay, false, S::Listening},
        {9000, A::Forged, false, S::Listening},
        {9000, A::OwnTuid, false, S::Listening},
        {9000, A::OtherScope, false, S::Listening},
        {10500, A::Tick, false, S::Suppressed},
        {11000, A::Tick, true, S::Polling}}},
      {"without snooping every 3 s from the first tick",
       {},
       false,
       {{0, A::Tick, true, S::NoSnooping},
        {2999, A::Tick, false, S::NoSnooping},
        {3000, A::Tick, true, S::NoSnooping},
        {6500, A::Tick, true, S::NoSnooping},
        {9000, A::Tick, false, S::NoSnooping}}},
  };
  for (const ManagerScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ServiceBench bench(oneKeySet(), {"local"}, 0, scenario.snoop);
    for (uint32_t ms : scenario.backOffs) bench.random.words.push_back(wordFor(ms, 500));
    bench.service->start();
    const KeySet rivalKeys = derivedKeySet(11, "studio");
    uint32_t rivalSequence = 1;
    std::vector<uint8_t> lastRival;
    for (const ManagerStep& step : scenario.steps) {
      SCOPED_TRACE(step.atMs);
      bench.clock.now = kStart + step.atMs * 1000;
      RivalPoll poll;
      switch (step.action) {
        case A::Tick:
          EXPECT_EQ(bench.service->pollTick(2, kPollAllEndpoints, 1), step.polled);
          break;
        case A::Rival:
          poll.sequence = rivalSequence++;
          lastRival = rivalPoll(poll, rivalKeys.managerGlobalKey.bytes());
          bench.deliver(lastRival);
          break;
        case A::Replay:
          bench.deliver(lastRival);
          break;
        case A::Forged:
          poll.sequence = 1000;
          bench.deliver(rivalPoll(poll, testKey(99)));
          break;
        case A::OwnTuid:
          poll.sender = kManagerTuid;
          poll.sequence = 1000;
          bench.deliver(rivalPoll(poll, rivalKeys.managerGlobalKey.bytes()));
          break;
        case A::OtherScope:
          poll.scope = "other";
          poll.sequence = 1001;
          bench.deliver(rivalPoll(poll, rivalKeys.managerGlobalKey.bytes()));
          break;
      }
      EXPECT_EQ(bench.service->pollState(), step.state);
    }
  }
}

TEST(ManagerServiceTest, OnePollStepPollsEveryKeySetInEveryScope) {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "studio"));
  sets.push_back(derivedKeySet(21, "stage"));
  ServiceBench bench(std::move(sets), {"local", "north", "south"}, 0, false);
  bench.service->start();
  ASSERT_TRUE(bench.service->pollTick(2, kPollAllEndpoints, 1));
  const auto sent = sentMessages(bench.socket);
  ASSERT_EQ(countKind(sent, TopicKind::Poll), 6u);
  const KeySet studio = derivedKeySet(11, "studio");
  const KeySet stage = derivedKeySet(21, "stage");
  const char* scopes[] = {"local", "north", "south"};
  size_t i = 0;
  for (const auto& message : sent) {
    if (message->topic.kind != TopicKind::Poll) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(message->destination, kPollGroup);
    EXPECT_EQ(message->ttl, 32);
    // Key sets outer, scopes inner.
    EXPECT_EQ(message->topic.scope, scopes[i % 3]);
    const KeySet& keys = i < 3 ? studio : stage;
    EXPECT_TRUE(message->packet.verify(keys.managerGlobalKey.bytes()));
    const std::optional<PollRequest> poll = readPollRequest(message->packet);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->queryLevel, 2);
    EXPECT_EQ(poll->targetEndpoint, kPollAllEndpoints);
    EXPECT_EQ(poll->managerTuid, kManagerTuid);
    EXPECT_EQ(message->packet.messageId, 1);
    ++i;
  }
}

TEST(ManagerServiceTest, SixLocalRolesAnnounceOnceEach) {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "studio"));
  sets.push_back(derivedKeySet(21, "stage"));
  ServiceBench bench(std::move(sets), {"local", "north", "south"}, 12);
  for (uint32_t ms : {0u, 200u, 400u, 600u, 800u, 1000u})
    bench.random.words.push_back(wordFor(ms, 1000));
  bench.service->start();
  ASSERT_EQ(bench.service->localRoles().size(), 6u);
  EXPECT_EQ(bench.random.draws, 6);
  const auto announces = [&] { return countKind(sentMessages(bench.socket), TopicKind::Node); };
  bench.service->runDueTimers();
  EXPECT_EQ(announces(), 1u);
  bench.clock.advanceMillis(599);
  bench.service->pollTick(2, kPollAllEndpoints, 1);
  EXPECT_EQ(announces(), 3u);
  bench.clock.advanceMillis(401);
  bench.service->pollTick(2, kPollAllEndpoints, 1);
  EXPECT_EQ(announces(), 6u);
  bench.clock.advanceMillis(5000);
  bench.service->pollTick(2, kPollAllEndpoints, 1);
  EXPECT_EQ(announces(), 6u);
  // Each announcement is the role's: its scope, our TUID, signed with its key set's citizen key.
  const auto sent = sentMessages(bench.socket);
  const KeySet studio = derivedKeySet(11, "studio");
  const KeySet stage = derivedKeySet(21, "stage");
  size_t i = 0;
  uint32_t lastSequence = 0;
  for (const auto& message : sent) {
    if (message->topic.kind != TopicKind::Node) continue;
    EXPECT_EQ(message->destination, kNodeGroup);
    ASSERT_TRUE(message->topic.address);
    EXPECT_EQ(message->topic.address->tuid, kManagerTuid);
    EXPECT_TRUE(message->packet.verify((i < 3 ? studio : stage).citizenKey.bytes()));
    // One numbering for the manager and all its roles.
    EXPECT_GT(message->packet.security.sequenceNumber, lastSequence);
    lastSequence = message->packet.security.sequenceNumber;
    ++i;
  }
  EXPECT_EQ(i, 6u);
}

TEST(ManagerServiceTest, LocalRolesAnswerOneTuidAtOnceAndARangeAfterADelay) {
  ServiceBench bench(oneKeySet(), {"local"}, 12);
  bench.random.words = {wordFor(0, 1000), wordFor(300, 1000)};
  bench.service->start();
  bench.service->runDueTimers();  // the announcement
  const KeySet keys = derivedKeySet(11, "studio");
  const auto answers = [&] {
    size_t n = 0;
    for (const auto& m : sentMessages(bench.socket))
      n += m->topic.kind == TopicKind::Node && m->packet.messageId == 1 &&
           m->topic.address->tuid == kManagerTuid;
    return n;
  };
  const size_t before = answers();
  RivalPoll single;
  single.low = single.high = kManagerTuid;
  bench.deliver(rivalPoll(single, keys.managerGlobalKey.bytes()));
  EXPECT_EQ(answers(), before + 1);

  RivalPoll range;
  range.sequence = 2;
  bench.deliver(rivalPoll(range, keys.managerGlobalKey.bytes()));
  EXPECT_EQ(answers(), before + 1);
  bench.clock.advanceMillis(299);
  bench.service->runDueTimers();
  EXPECT_EQ(answers(), before + 1);
  bench.clock.advanceMillis(1);
  bench.service->runDueTimers();
  EXPECT_EQ(answers(), before + 2);
}

// The TLV of a security-event report: code, counter, address family 1 and the IPv4 address.
struct EventPayload {
  uint16_t code = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> address{};
};

std::vector<EventPayload> securityEvents(const fakes::FakeUdpSocket& socket) {
  std::vector<EventPayload> out;
  for (const auto& m : sentMessages(socket)) {
    for (const Tlv& tlv : m->packet.tlvs) {
      if (tlv.tid != 0xFF01 || tlv.value.size() != 11) continue;
      EventPayload event;
      event.code = uint16_t((tlv.value[0] << 8) | tlv.value[1]);
      event.count = (uint32_t(tlv.value[2]) << 24) | (uint32_t(tlv.value[3]) << 16) |
                    (uint32_t(tlv.value[4]) << 8) | tlv.value[5];
      EXPECT_EQ(tlv.value[6], 1);
      std::copy_n(tlv.value.begin() + 7, 4, event.address.begin());
      out.push_back(event);
    }
  }
  return out;
}

TEST(ManagerServiceTest, UnverifiablePollsRaiseEventOnceASecondAndCountEveryOne) {
  ServiceBench bench(oneKeySet(), {"local"}, 12);
  bench.service->start();
  uint32_t sequence = 1;
  const auto forged = [&] {
    RivalPoll poll;
    poll.sequence = sequence++;
    bench.deliver(rivalPoll(poll, testKey(99)), IPv4::fromOctets(10, 0, 0, 66));
  };
  forged();
  forged();
  forged();
  EXPECT_EQ(bench.service->securityEventCount(1), 3u);
  ASSERT_EQ(securityEvents(bench.socket).size(), 1u);
  EXPECT_EQ(securityEvents(bench.socket)[0].count, 1u);
  EXPECT_EQ(securityEvents(bench.socket)[0].address, (std::array<uint8_t, 4>{10, 0, 0, 66}));
  bench.clock.advanceMillis(999);
  forged();
  EXPECT_EQ(securityEvents(bench.socket).size(), 1u);
  bench.clock.advanceMillis(1);
  forged();
  const auto events = securityEvents(bench.socket);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].code, 1);
  EXPECT_EQ(events[1].count, 5u);
  EXPECT_EQ(bench.service->securityEventCount(1), 5u);
  // The local role of that scope counts them too, for its own reports.
  ASSERT_EQ(bench.service->localRoles().size(), 1u);
  EXPECT_EQ(bench.service->localRoles()[0].responder->securityEvents()[0].count, 5u);
  // Signed with the first key set's citizen key, on our own node topic.
  const KeySet keys = derivedKeySet(11, "studio");
  for (const auto& m : sentMessages(bench.socket)) {
    if (m->packet.tlvs.empty() || m->packet.tlvs.back().tid != 0xFF01) continue;
    EXPECT_TRUE(m->packet.verify(keys.citizenKey.bytes()));
    EXPECT_EQ(m->topic.address->tuid, kManagerTuid);
  }
}

TEST(ManagerServiceTest, OpenModePublishesNoSecurityEvents) {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "open"));
  ServiceBench bench(std::move(sets), {"local"}, 12, true, kSecurityModeOpen);
  bench.service->start();
  bench.service->publishSecurityEvent(1, IPv4::fromOctets(10, 0, 0, 1), "local", nullptr);
  EXPECT_EQ(bench.service->securityEventCount(1), 0u);
  EXPECT_TRUE(securityEvents(bench.socket).empty());
}

TEST(ManagerServiceTest, StartJoinsTheFourDiscoveryGroupsOnce) {
  ServiceBench bench(oneKeySet());
  bench.service->start();
  bench.service->start();
  std::vector<IPv4> groups;
  for (const auto& [group, link] : bench.socket.joins) groups.push_back(group);
  EXPECT_EQ(groups, (std::vector<IPv4>{kNodeGroup, kNodeLostGroup, kNodeBeaconGroup, kPollGroup}));
}

TEST(ManagerServiceTest, BoundedDrawsUseTheRejectionThresholds) {
  // A word whose low product part falls below 2^32 mod 501 = 7 is drawn again.
  std::vector<uint32_t> words = {0, 100, 0xFFFFFFFFu};
  size_t next = 0;
  const auto word = [&] { return words[next++]; };
  EXPECT_EQ(boundedRandom(word, 500), 0u);
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(boundedRandom(word, 500), 500u);
  for (uint32_t value : {0u, 1u, 250u, 499u, 500u}) {
    const uint32_t w = wordFor(value, 500);
    EXPECT_EQ(boundedRandom([w] { return w; }, 500), value);
  }
  // 2^32 mod 1001 = 620: 0x417875 * 1001 leaves 381 in the product's low part.
  words = {0x00417875u, 5};
  next = 0;
  const uint64_t product = uint64_t(words[0]) * 1001;
  ASSERT_LT(uint32_t(product), 620u);
  EXPECT_EQ(boundedRandom(word, 1000), 0u);
  EXPECT_EQ(next, 2u);
}

}  // namespace
}  // namespace signet
