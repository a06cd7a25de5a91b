// Poll handling of the node receiver: who is answered, replay verdicts and their events, the
// pending network change a poll confirms or reverts, sequence numbers and security events.

#include <gtest/gtest.h>

#include <functional>

#include "NodeReceiver.h"
#include "NodeTestSupport.h"
#include "SignetTestBytes.h"

namespace signet {
namespace {

using namespace signet::test;

// Drives a NodeReceiver through polls and watches what comes back: the answers, the security event
// counters, the replay window and the stored configuration. PollFixture owns the receiver and a
// hand-moved clock, and PendingFixture extends it with a network change that has been applied but
// not confirmed. Row tables cover who answers a poll and what a poll does to a pending change.
// Single tests cover replay verdicts, reverting, sequence number exhaustion and the rate limit on
// event reports.
struct PollFixture {
  // Nanoseconds, starting at ten seconds. The receiver reads it through the callback given in
  // reset, so adding to it is how a test lets time pass.
  int64_t steady = 10'000'000'000;
  std::vector<std::pair<uint16_t, IPv4>> sunk;
  std::unique_ptr<NodeReceiver> node;

  explicit PollFixture(uint8_t mode = kSecurityModeSecure) { reset(testNodeConfig(mode)); }

  // Builds a new receiver, so hooks, sequence provider, replay window and event counters from
  // before are gone and must be set again. The clock callback captures this fixture, which must
  // therefore stay where it is while the receiver lives.
  void reset(NodeConfig config, NodeRootData root = testRootData(),
             NodeEndpointData endpoint = testEndpointData()) {
    node = std::make_unique<NodeReceiver>(config, root, endpoint, [this] { return steady; });
  }
  // The default destination is a multicast group, so an ordinary poll does not count as one aimed
  // at the node's own address and leaves a pending network change alone. The manager key checks
  // the poll; the citizen key signs the answers.
  std::vector<NodePollHandlingResult> poll(const TestPoll& p,
                                           IPv4 destination = IPv4::fromOctets(239, 254, 255, 252),
                                           bool confirm = true) {
    return node->handlePollPackets(pollDatagram(p), managerGlobalKey(), citizenKey(),
                                   kManagerAddress, destination, confirm);
  }
  // Events are stored by code minus one, so the code must be at least 1; the tests use 1 to 8.
  uint32_t eventCount(uint16_t code) const { return node->securityEvents()[code - 1].count; }
};

// Reads the endpoint from each answer's URI and keeps the order, so an expectation of {0, 1} also
// demands that the root answers before its endpoint.
std::vector<uint16_t> endpointsOf(const std::vector<NodePollHandlingResult>& results) {
  std::vector<uint16_t> endpoints;
  for (const NodePollHandlingResult& r : results)
    endpoints.push_back(parseTopic(r.packet.uri)->address->endpoint);
  return endpoints;
}

struct PollRow {
  const char* name;
  // An empty function here or in poll means that the default receiver or the default poll is used.
  std::function<void(PollFixture&)> setup;
  std::function<void(TestPoll&)> poll;
  std::vector<uint16_t> answered;
  // The one event code the poll must raise, exactly once; 0 means that no counter may move.
  uint16_t event = 0;
};

class NodePolls : public ::testing::TestWithParam<PollRow> {};

TEST_P(NodePolls, AnswerWhatThePollTargets) {
  const PollRow& row = GetParam();
  PollFixture f;
  if (row.setup) row.setup(f);
  TestPoll poll;
  if (row.poll) row.poll(poll);
  const std::vector<NodePollHandlingResult> results = f.poll(poll);
  EXPECT_EQ(endpointsOf(results), row.answered);
  // Checks every code, not just the expected one, so an ignored poll that wrongly raises some
  // event fails as well.
  for (uint16_t code = 1; code <= 8; ++code)
    EXPECT_EQ(f.eventCount(code), code == row.event ? 1u : 0u) << "event " << code;
  const NodeConfig config = f.node->config();
  for (const NodePollHandlingResult& r : results) {
    const std::optional<ParsedPacket> parsed = parsePacket(r.packet.datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageId, poll.messageId);
    EXPECT_EQ(r.poll.queryLevel, poll.level);
    if (config.securityMode == kSecurityModeSecure) {
      EXPECT_TRUE(parsed->verify(citizenKey()));
    } else {
      // Answers of a node that is not in secure mode carry no signature and leave the sequence
      // number at zero.
      EXPECT_EQ(parsed->security.sequenceNumber, 0u);
      EXPECT_EQ(parsed->security.hmacLength, 0u);
    }
  }
}

// The range rows show that both bounds are inclusive: a range of exactly the node matches, and
// moving either bound past it by one does not. A poll in the wrong mode or for another scope is
// ignored without an event; only the wrong key raises one. A node without data endpoints still
// answers for its root.
const PollRow kPollRows[] = {
    {"WholeRange", {}, {}, {0, 1}},
    {"RangeOfExactlyTheNode", {}, [](TestPoll& p) { p.low = p.high = kTestNodeTuid; }, {0, 1}},
    {"RangeEndingOneBelowTheNode",
     {},
     [](TestPoll& p) { p.high = tuidPlus(kTestNodeTuid, -1); },
     {}},
    {"RangeStartingOneAboveTheNode",
     {},
     [](TestPoll& p) { p.low = tuidPlus(kTestNodeTuid, 1); },
     {}},
    {"FilterNamesTheEndpoint", {}, [](TestPoll& p) { p.endpoint = 1; }, {1}},
    {"FilterNamesTheRoot", {}, [](TestPoll& p) { p.endpoint = 0; }, {0}},
    {"FilterNamesAnotherEndpoint", {}, [](TestPoll& p) { p.endpoint = 2; }, {}},
    {"NodeWithoutEndpoints",
     [](PollFixture& f) {
       NodeConfig config = testNodeConfig();
       config.endpointCount = 0;
       f.reset(config);
     },
     {},
     {0}},
    {"RoleWithoutEndpointsAnswersForItsRoot",
     [](PollFixture& f) {
       // The configured endpoint count stays as it was, so the role alone removes endpoint 1 from
       // the answers.
       NodeRootData root = testRootData();
       root.roles = 0x08;
       f.reset(testNodeConfig(), root);
     },
     {},
     {0}},
    {"OpenNodeIgnoresSecurePolls", [](PollFixture& f) { f.reset(testNodeConfig(1)); }, {}, {}},
    {"OpenNodeAnswersOpenPolls",
     [](PollFixture& f) { f.reset(testNodeConfig(1)); },
     [](TestPoll& p) { p.mode = 1; },
     {0, 1}},
    {"SecureNodeIgnoresOpenPolls", {}, [](TestPoll& p) { p.mode = 1; }, {}},
    {"WrongKeyIsEvent1", {}, [](TestPoll& p) { p.key = citizenKey(); }, {}, 1},
    {"WipedNodeAnswersNothing", [](PollFixture& f) { f.reset(testNodeConfig(0xFF)); }, {}, {}},
    {"PollOfAnotherScope", {}, [](TestPoll& p) { p.scope = "studio"; }, {}},
    {"NodeOfAnotherScope",
     [](PollFixture& f) {
       // Node and poll both move to the other scope, which shows that the scopes are compared with
       // each other and not with a fixed name.
       NodeConfig config = testNodeConfig();
       config.scope = "studio";
       f.reset(config);
     },
     [](TestPoll& p) { p.scope = "studio"; },
     {0, 1}},
    {"Level3", {}, [](TestPoll& p) { p.level = 3; }, {0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Rows, NodePolls, ::testing::ValuesIn(kPollRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodePollDatagrams, OutsideBytesThatAreNoPollGetNothing) {
  PollFixture f;
  const std::vector<uint8_t> good = pollDatagram(TestPoll{});
  std::vector<uint8_t> oversized = good;
  // One byte beyond the limit, filled with zeros after an otherwise valid poll, so the size is
  // what is wrong with it.
  oversized.resize(kMaxDatagramSize + 1, 0);
  std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  MessageSpec fromEndpoint;  // a poll sent from endpoint 1 of the manager
  fromEndpoint.mode = kSecurityModeSecure;
  std::copy(kPollingManagerTuid.begin(), kPollingManagerTuid.end(), fromEndpoint.sender.begin());
  fromEndpoint.sender[7] = 1;
  fromEndpoint.session = fromEndpoint.sequence = 1;
  fromEndpoint.payload = *tlvValue(good, 0x0001);
  // tlvValue returns only the value, so the four header bytes are put back: type 0x0001 and length
  // 25. Without them the payload would be refused as malformed and the sender's endpoint would not
  // be tested.
  fromEndpoint.payload.insert(fromEndpoint.payload.begin(), {0x00, 0x01, 0x00, 25});
  // Signed with the right key, so the refusal cannot be blamed on the signature.
  fromEndpoint.key = managerGlobalKey();
  for (const std::vector<uint8_t>& datagram :
       {oversized, cut, std::vector<uint8_t>{}, buildDatagram(fromEndpoint)}) {
    EXPECT_TRUE(f.node
                    ->handlePollPackets(datagram, managerGlobalKey(), citizenKey(), kManagerAddress,
                                        IPv4(), true)
                    .empty());
  }
  // None of the rejected datagrams may take up an entry in the table of known senders.
  EXPECT_EQ(f.node->replayWindow().senders().size(), 0u);
}

TEST(NodePollReplay, VerdictsAndTheirEvents) {
  PollFixture f;
  TestPoll poll;
  // Session 5 with number 10 is the baseline. The same pair again is event 7, and session 4 is
  // event 6 even though its number, 11, is higher, because the session is compared first.
  poll.session = 5;
  poll.sequence = 10;
  EXPECT_EQ(f.poll(poll).size(), 2u);
  EXPECT_TRUE(f.poll(poll).empty());  // the same sequence number again
  EXPECT_EQ(f.eventCount(7), 1u);
  poll.session = 4;
  poll.sequence = 11;
  EXPECT_TRUE(f.poll(poll).empty());  // an older session
  EXPECT_EQ(f.eventCount(6), 1u);
  // Session 5 with number 11 is accepted, so the refused poll from session 4 had not used up that
  // number or moved the stored session.
  poll.session = 5;
  EXPECT_EQ(f.poll(poll).size(), 2u);
  EXPECT_EQ(f.eventCount(1) + f.eventCount(2) + f.eventCount(5), 0u);
}

TEST(NodePollReplay, AForgedPollWithAHighSessionChangesNoReplayState) {
  PollFixture f;
  TestPoll forged;
  // Had this session been stored, later polls from the same manager with a lower session would be
  // refused as old. The signature must be checked before the replay state is written, and the
  // genuine poll below proves that it is.
  forged.session = 0xFFFFFF00;
  forged.key = testKey(99);
  EXPECT_TRUE(f.poll(forged).empty());
  EXPECT_EQ(f.eventCount(1), 1u);
  EXPECT_TRUE(f.node->replayWindow().senders().empty());
  TestPoll genuine;
  EXPECT_EQ(f.poll(genuine).size(), 2u);
}

TEST(NodePollReplay, AFullSenderTableIsEvent5) {
  PollFixture f;
  NodeReceiver& node = *f.node;
  // Runs one step past the capacity: the first kMaxSenders managers are answered and the one after
  // them is refused. Known senders are not evicted to make room, since that would lose their
  // replay state.
  for (size_t i = 0; i <= ReplayTracker::kMaxSenders; ++i) {
    ManagerPollRequest request;
    // A different TUID per round makes each poll a new sender, so the same session and number 1 is
    // no replay.
    request.managerTuid = tuidPlus(kPollingManagerTuid, int(i));
    request.tuidRangeHigh.fill(0xFF);
    request.targetEndpoint = 0;
    request.sessionId = request.sequenceNumber = 1;
    request.scope = "local";
    const BuiltPacket poll = *buildPoll(request, managerGlobalKey());
    const bool answered = !node.handlePollPackets(poll.datagram, managerGlobalKey(), citizenKey(),
                                                  kManagerAddress, IPv4(), true)
                               .empty();
    EXPECT_EQ(answered, i < ReplayTracker::kMaxSenders) << i;
  }
  EXPECT_EQ(f.eventCount(5), 1u);
}

// A node whose static address moved from kNodeAddress to kNewAddress, not yet confirmed.
const IPv4 kNewAddress = IPv4::fromOctets(10, 72, 0, 21);

// The constructor applies a change of address and raises the revision from 3 to 4, leaving the
// receiver waiting for confirmation. Its hooks belong to the current receiver, so calling reset
// afterwards would lose both the hooks and the pending change.
struct PendingFixture : PollFixture {
  // Network blocks in the order the hook received them: index 0 is the new block, and index 1
  // appears only when the old one is put back.
  std::vector<NodeNetworkBlock> applied;
  // What the configuration hook returns. The hook dereferences it, so it must hold a value
  // whenever the hook can run.
  std::optional<bool> confirmAnswer = true;

  explicit PendingFixture(uint8_t ipv4Mode = 0) {
    NodeReceiver::Hooks& hooks = node->hooks();
    hooks.network = [this](const NodeNetworkBlock& network) {
      applied.push_back(network);
      return true;
    };
    hooks.configuration = [this](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) {
      return *confirmAnswer;
    };
    NodeQueryHandlingResult change;
    change.valid = true;
    // The types the change touched. They are remembered, because a later revert answers with
    // exactly these and the acknowledgement.
    change.types = {0x0502, 0x0503};
    change.newConfig = node->config();
    change.newConfig->configurationRevision = 4;
    change.newRootData = node->rootData();
    change.newRootData->network.ipv4Mode = ipv4Mode;
    change.newRootData->network.ipv4Address = kNewAddress.value();
    change.newEndpointData = node->endpointData();
    EXPECT_TRUE(node->acceptNetworkChange(change));
  }
  uint32_t address() const { return node->rootData().network.ipv4Address; }
};

struct ConfirmRow {
  const char* name;
  uint8_t ipv4Mode;
  std::optional<bool> configurationHook;  // none: no hook
  // True for a poll whose range is this node alone, false for the default range that covers others
  // too.
  bool exactRange;
  IPv4 destination;
  bool confirmFlag;
  enum { Kept, Confirmed, Reverted } outcome;
};

class PendingNetworkChanges : public ::testing::TestWithParam<ConfirmRow> {};

TEST_P(PendingNetworkChanges, AreConfirmedOnlyByAPollAimedAtTheNewAddress) {
  const ConfirmRow& row = GetParam();
  PendingFixture f(row.ipv4Mode);
  ASSERT_TRUE(f.node->pendingNetworkChange());
  // Only mode 0 has a fixed address at which the confirming poll must arrive; in mode 1 there is
  // none to wait for.
  EXPECT_EQ(f.node->pendingNetworkChange()->confirmAddress.has_value(), row.ipv4Mode == 0);
  EXPECT_EQ(f.address(), kNewAddress.value());
  EXPECT_EQ(f.node->config().configurationRevision, 4);
  // Must happen after the fixture has set its hooks and before the poll, which is what calls the
  // configuration hook.
  if (!row.configurationHook) f.node->hooks().configuration = nullptr;
  f.confirmAnswer = row.configurationHook.value_or(false);
  TestPoll poll;
  if (row.exactRange) poll.low = poll.high = kTestNodeTuid;
  f.poll(poll, row.destination, row.confirmFlag);
  switch (row.outcome) {
    case ConfirmRow::Kept:
      EXPECT_TRUE(f.node->pendingNetworkChange());
      EXPECT_EQ(f.address(), kNewAddress.value());
      break;
    case ConfirmRow::Confirmed:
      EXPECT_FALSE(f.node->pendingNetworkChange());
      EXPECT_EQ(f.address(), kNewAddress.value());
      // Confirming does not apply the network again; the single entry comes from accepting the
      // change.
      EXPECT_EQ(f.applied.size(), 1u);
      break;
    case ConfirmRow::Reverted:
      EXPECT_FALSE(f.node->pendingNetworkChange());
      EXPECT_EQ(f.address(), kNodeAddress.value());
      EXPECT_EQ(f.node->config().configurationRevision, 3);
      // Reverting calls the network hook a second time, with the old block. The size is asserted
      // first because the next line reads index 1.
      ASSERT_EQ(f.applied.size(), 2u);
      EXPECT_EQ(f.applied[1].ipv4Address, kNodeAddress.value());
      break;
  }
}

// Confirmation needs all of these at once: the caller asks for it, the range is exactly this node,
// and the destination is the new address. Missing any one keeps the change pending. Once they
// hold, the configuration hook decides, and having no hook counts as a refusal and reverts.
// Without a static address, a poll to the old unicast address is enough.
const ConfirmRow kConfirmRows[] = {
    {"AtTheNewAddress", 0, true, true, kNewAddress, true, ConfirmRow::Confirmed},
    {"RefusedByTheConfigurationHook", 0, false, true, kNewAddress, true, ConfirmRow::Reverted},
    {"WithoutConfigurationHook", 0, std::nullopt, true, kNewAddress, true, ConfirmRow::Reverted},
    {"AtTheOldAddress", 0, true, true, kNodeAddress, true, ConfirmRow::Kept},
    {"OnTheMulticastGroup", 0, true, true, IPv4::fromOctets(239, 254, 255, 252), true,
     ConfirmRow::Kept},
    {"DestinationUnknown", 0, true, true, IPv4(), true, ConfirmRow::Kept},
    {"PollOfARange", 0, true, false, kNewAddress, true, ConfirmRow::Kept},
    {"ConfirmationNotAsked", 0, true, true, kNewAddress, false, ConfirmRow::Kept},
    {"NoStaticAddressAnyUnicast", 1, true, true, kNodeAddress, true, ConfirmRow::Confirmed},
};

INSTANTIATE_TEST_SUITE_P(Rows, PendingNetworkChanges, ::testing::ValuesIn(kConfirmRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PendingNetworkChange, RevertKeepsTheSequenceMovingForwardAndAnswersWithTheOldValues) {
  PendingFixture f;
  const uint32_t before = f.node->config().sequenceNumber;
  // Uses up three numbers while the change is pending. The revert answer takes the next one, hence
  // before + 4; restoring the old configuration complete with its number would send used numbers
  // again.
  for (int i = 0; i < 3; ++i) f.node->nextSequenceNumber();
  const NodeReceiver::NetworkRevert revert = f.node->revertNetworkChange(0x0777, citizenKey());
  ASSERT_TRUE(revert.reverted);
  ASSERT_TRUE(revert.answer);
  // The configuration before the change returns, but never its older sequence number.
  const NodeConfig config = f.node->config();
  EXPECT_EQ(config.configurationRevision, 3);
  EXPECT_EQ(config.sequenceNumber, before + 4);
  const std::optional<ParsedPacket> answer = parsePacket(revert.answer->datagram);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->security.sequenceNumber, before + 4);
  EXPECT_EQ(answer->messageId, 0x0777);
  // The two types named in the change come back in their order, followed by the acknowledgement.
  EXPECT_EQ(tidsOf(revert.answer->datagram), (std::vector<uint16_t>{0x0502, 0x0503, 0x0003}));
  EXPECT_EQ(*tlvValue(revert.answer->datagram, 0x0503), fromHex("0a480014"));
  EXPECT_EQ(*tlvValue(revert.answer->datagram, 0x0003), fromHex("00 0003"));

  // Nothing pending: nothing to revert; a second change while one is pending is refused.
  EXPECT_FALSE(f.node->revertNetworkChange(1, citizenKey()).reverted);
}

TEST(PendingNetworkChange, ARefusingNetworkHookKeepsTheChangePending) {
  PendingFixture f;
  // Replaced after the fixture has applied its change, so only the attempt to go back is refused.
  // The new address must then stay in place, because the network was not switched back.
  f.node->hooks().network = [](const NodeNetworkBlock&) { return false; };
  const NodeReceiver::NetworkRevert revert = f.node->revertNetworkChange(1, citizenKey());
  EXPECT_FALSE(revert.reverted);
  EXPECT_FALSE(revert.answer);
  EXPECT_TRUE(f.node->pendingNetworkChange());
  EXPECT_EQ(f.address(), kNewAddress.value());

  NodeQueryHandlingResult second;
  second.newConfig = f.node->config();
  second.newRootData = f.node->rootData();
  second.newEndpointData = f.node->endpointData();
  // The hook accepts again, so the refusal below can only come from the change that is still
  // pending.
  f.node->hooks().network = [](const NodeNetworkBlock&) { return true; };
  EXPECT_FALSE(f.node->acceptNetworkChange(second));
  NodeQueryHandlingResult none;
  EXPECT_TRUE(f.node->acceptNetworkChange(none));  // no network part: passes through
}

TEST(NodeSequence, AdvancesTheSessionAtTheLastSequenceNumberAndStopsAtTheLastSession) {
  PollFixture f;
  NodeConfig config = testNodeConfig();
  config.sessionId = 7;
  // One number is left in session 7: the first call returns 0xFFFFFFFF, and the second moves to
  // session 8 and starts at 1, not 0.
  config.sequenceNumber = 0xFFFFFFFE;
  f.reset(config);
  EXPECT_EQ(f.node->nextSequenceNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(f.node->nextSequenceNumber(), 1u);
  EXPECT_EQ(f.node->config().sessionId, 8u);

  config.sequenceNumber = 0xFFFFFFFF;
  f.reset(config);
  std::vector<uint32_t> asked;
  // The hook is asked with the next session, 8, before the receiver moves to it. Its refusal
  // leaves session 7 in place and yields no number, so a used pair is not repeated.
  f.node->setSessionAdvanceHook([&](uint32_t next) {
    asked.push_back(next);
    return false;
  });
  EXPECT_FALSE(f.node->nextSequenceNumber());
  EXPECT_EQ(asked, std::vector<uint32_t>{8});
  EXPECT_EQ(f.node->config().sessionId, 7u);

  // With session and number both at their maximum there is nothing to advance to, so even a valid
  // poll goes unanswered from here on.
  config.sessionId = config.sequenceNumber = 0xFFFFFFFF;
  f.reset(config);
  EXPECT_FALSE(f.node->nextSequenceNumber());
  // Nothing authenticated goes out any more.
  EXPECT_TRUE(f.poll(TestPoll{}).empty());
  EXPECT_FALSE(f.node->buildLostNotice(1, citizenKey()));
  EXPECT_FALSE(f.node->answerQuery(0, std::vector<uint16_t>{0x0605}, 1, citizenKey()));

  f.reset(testNodeConfig(kSecurityModeOpen));
  // Open mode does not count: the number is zero and using it consumes nothing.
  EXPECT_EQ(f.node->nextSequenceNumber(), 0u);

  f.reset(testNodeConfig());
  std::optional<NodeReceiver::SequencePair> provided = NodeReceiver::SequencePair{9, 100};
  // A provider replaces the receiver's own counting. Its pair is taken as it stands, so the number
  // is 100 and not 101, and its session 9 is stored in the configuration. When it has nothing to
  // give, there is no number.
  f.node->setSequenceProvider([&] { return provided; });
  EXPECT_EQ(f.node->nextSequenceNumber(), 100u);
  EXPECT_EQ(f.node->config().sessionId, 9u);
  provided.reset();
  EXPECT_FALSE(f.node->nextSequenceNumber());
}

TEST(NodeSecurityEvents, AreCountedEveryTimeAndReportedAtMostOncePerSecondPerCode) {
  PollFixture f;
  std::vector<std::pair<BuiltPacket, SecurityEventInfo>> reports;
  f.node->hooks().securityEventSender = [&](const BuiltPacket& p, const SecurityEventInfo& e) {
    reports.emplace_back(p, e);
  };
  const IPv4 source = IPv4::fromOctets(10, 72, 0, 66);
  f.node->reportSecurityEvent(1, source, citizenKey());
  // Still one millisecond short of a full second after the first report, so the next event of code
  // 1 is counted but not sent.
  f.steady += 999'000'000;
  f.node->reportSecurityEvent(1, source, citizenKey());
  // The limit is kept per code, so code 7 is reported although code 1 is being held back.
  f.node->reportSecurityEvent(7, source, citizenKey());
  // Codes 9 and 0 lie outside the valid range of 1 to 8 and are dropped, with neither a report nor
  // a count.
  f.node->reportSecurityEvent(9, source, citizenKey());
  f.node->reportSecurityEvent(0, source, citizenKey());
  // Exactly one second has now passed, which is enough. The report carries count 3 and so includes
  // the event that was held back.
  f.steady += 1'000'000;
  f.node->reportSecurityEvent(1, source, citizenKey());
  EXPECT_EQ(f.eventCount(1), 3u);
  EXPECT_EQ(f.eventCount(7), 1u);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].second.count, 1u);
  EXPECT_EQ(reports[1].second.code, 7);
  EXPECT_EQ(reports[2].second.count, 3u);
  const BuiltPacket& last = reports[2].first;
  EXPECT_EQ(parsePacket(last.datagram)->uri, nodeUri({kTestNodeTuid, 0}, "local"));
  EXPECT_TRUE(parsePacket(last.datagram)->verify(citizenKey()));
  // Code 1 and count 3 come first; the last four bytes, 0a480042, are the source address
  // 10.72.0.66.
  EXPECT_EQ(*tlvValue(last.datagram, 0xFF01), fromHex("0001 00000003 01 0a480042"));
  EXPECT_NE(parsePacket(reports[0].first.datagram)->messageId,
            parsePacket(last.datagram)->messageId);

  // A sink takes every event instead of the reports.
  std::vector<uint16_t> sunk;
  // The sink is not rate limited: two events at the same clock reading both arrive, and the number
  // of reports stays at three.
  f.node->hooks().securityEventSink = [&](uint16_t code, IPv4) { sunk.push_back(code); };
  f.node->reportSecurityEvent(1, source, citizenKey());
  f.node->reportSecurityEvent(1, source, citizenKey());
  EXPECT_EQ(sunk, (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(reports.size(), 3u);
}

}  // namespace
}  // namespace signet
