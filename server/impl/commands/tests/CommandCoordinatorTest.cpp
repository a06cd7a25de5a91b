/*
 * Drives the command coordinator through the whole life of a command: submit, start, send,
 * completion and the outcome of the request it belongs to. Commands sharing a dispatch key run one
 * after another, and those without a common key run side by side. A command ends through a
 * matching reply, an outside completion, its policy or a deadline. The fixture's clocks move only
 * by hand and its observer notes events as text, so the tests compare exact sequences; take()
 * hands over the events noted so far and starts afresh. Request outcomes are gathered from all
 * commands with the same request id.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ArtIpProgReplyMembers.h"
#include "ArtPollReplyMembers.h"
#include "CapturedLogLines.h"
#include "CommandCoordinator.h"
#include "CoordinatorTestSupport.h"
#include "OVLogging.h"
#include "RdmDispatchResult.h"
#include "StructuredLogRecords.h"

namespace {

using mx::test::checkOf;
using mx::test::kindText;
using mx::test::makeCommand;
using mx::test::ScriptedPolicy;
using mx::test::withPolicy;
using Kind = CommandCheckResult::Kind;

const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 20);
const IPv4 kOtherNode = IPv4::fromOctets(10, 0, 0, 21);
const RdmUid kUid{0x7a70, 0x00c0ffee};

class CoordinatorTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the observer exists by the time its address is
  // passed on.
  CoordinatorTest() { coordinator.addObserver(&observer); }

  // The clocks must come first, because members are built in this order and the coordinator's
  // initializer asks them for its two time sources.
  mx::test::TestClocks clocks;
  CommandCoordinator coordinator{clocks.wallClock(), clocks.steadyClock()};
  mx::test::RecordingObserver observer;
};

ArtPollReplyMembers pollReplyFrom(IPv4 node, uint8_t bindIndex) {
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.setIp(node);
  reply.data[ArtPollReplyMembers::BIND_INDEX] = bindIndex;
  return reply;
}

// A response from `source` whose message length byte says `length`.
RdmFrame rdmResponseFrom(const RdmUid& source, uint8_t length) {
  RdmFrame frame;
  frame[0] = rdm::RDM_START_CODE;
  // The source UID is written in full whatever the length says, so the length byte alone decides
  // whether it counts as part of the message.
  frame[rdm::RDM_OFFSET_MESSAGE_LENGTH] = length;
  writeRdmUid(frame.bytes, rdm::RDM_OFFSET_SOURCE_UID, source);
  return frame;
}

OVLogging::Severity severityOf(const mx::test::CapturedLogLines& log, const std::string& text) {
  for (const auto& record : log.records()) {
    if (record.structured && record.message.find(text) != std::string::npos) return record.severity;
  }
  // No match gives "none", which differs from the warning and error severities the tests look for.
  return OVLogging::Severity::none;
}

// The source function of a structured record, without its line.
std::string functionOf(const nlohmann::json& record) {
  // A record without "fn" gives an empty text, and one without '@' its whole text, since substr
  // then runs to the end.
  const std::string site = record.value("fn", "");
  return site.substr(0, site.find('@'));
}

// Finishes the command on the first reply of the kind it is offered.
std::unique_ptr<ScriptedPolicy> finishingOnReplies() {
  auto policy = std::make_unique<ScriptedPolicy>();
  // Each message names the kind of reply, so a test can tell by which route the command was
  // finished.
  policy->artPoll = [](const ArtPollReplyMembers&) { return checkOf(Kind::Success, "poll"); };
  policy->artIpProg = [](const ArtIpProgReplyMembers&) { return checkOf(Kind::Success, "ipprog"); };
  policy->rdm = [](const RdmResponseDetails&) { return checkOf(Kind::Success, "rdm"); };
  return policy;
}

TEST_F(CoordinatorTest, CommandsOfOneKeyRunInOrderAndAreStampedWhenTheyStart) {
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(coordinator.submit(makeCommand("a", "r1", "node-1", 2000)));
  ASSERT_TRUE(coordinator.submit(makeCommand("b", "r2", "node-1", 3000)));
  ASSERT_TRUE(coordinator.submit(makeCommand("c", "r3", "node-1")));
  ASSERT_TRUE(coordinator.submit(makeCommand("other", "r4", "node-2")));
  // "a" takes the key node-1 and "other" has a key of its own, so both start at once, while "b"
  // and "c" wait.
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"started a", "started other"}));
  EXPECT_EQ(coordinator.queuedCount(), 2u);

  const auto queued = mx::test::structuredRecords(log, "Command queued: dispatch key busy");
  ASSERT_EQ(queued.size(), 2u);
  // The depth counts the commands already waiting before this one, not the running one: 0 for "b"
  // and 1 for "c".
  EXPECT_EQ(queued[0]["metadata"]["queueDepth"], "0");
  EXPECT_EQ(queued[1]["metadata"]["queueDepth"], "1");
  EXPECT_EQ(queued[0]["metadata"]["dispatchKey"], "node-1");
  EXPECT_EQ(queued[0]["request_id"], "r2");
  EXPECT_EQ(functionOf(queued[0]), "CommandCoordinator::submitInternal");

  // Time moves on between submitting and starting, so a stamp taken at submission would differ
  // from the one expected below.
  clocks.advanceMs(700);
  ASSERT_TRUE(coordinator.completeCommand("a", checkOf(Kind::Success)));
  // The finished command and its request are reported before the next command of the key starts.
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{"completed a Success ",
                                      "request r1 Succeeded Request completed successfully",
                                      "started b"}));
  const auto& b = observer.starts.back();
  EXPECT_EQ(b.commandId, "b");
  EXPECT_EQ(b.startedAt, clocks.wall);
  // The wall clock counts 10,000 units to a millisecond, so 3000 ms are 30,000,000 units; the
  // steady clock counts nanoseconds, where the same timeout is 3,000,000,000. Both deadlines run
  // from the start of "b", not from its submission.
  EXPECT_EQ(b.deadline, clocks.wall + 3000 * 10'000);
  EXPECT_EQ(b.startedSteady, clocks.steady);
  EXPECT_EQ(b.deadlineSteady, clocks.steady + 3000 * 1'000'000LL);

  // Finishing "b" starts "c", which is why "c" can be completed right after it.
  ASSERT_TRUE(coordinator.completeCommand("b", checkOf(Kind::Success)));
  ASSERT_TRUE(coordinator.completeCommand("c", checkOf(Kind::Success)));
  EXPECT_EQ(coordinator.queuedCount(), 0u);
  EXPECT_EQ(coordinator.activeCount(), 1u);  // "other"
}

TEST_F(CoordinatorTest, APolicyThatFinishesInOnSentNeverBecomesActive) {
  auto policy = std::make_unique<ScriptedPolicy>();
  policy->sent = [] { return checkOf(Kind::Success, "at once"); };
  bool commandOnSent = false;
  Command command = withPolicy(makeCommand("a", "r1", "node-1"), std::move(policy));
  // This hook belongs to the command and is separate from the policy's. It must run even though
  // the policy finishes the command at the same moment.
  command.onSent = [&](Command& sent) {
    commandOnSent = true;
    EXPECT_EQ(sent.commandId, "a");
  };
  ASSERT_TRUE(coordinator.submit(std::move(command)));
  EXPECT_TRUE(commandOnSent);
  // The start is still reported, and before the completion, although the command is over by the
  // time submit returns.
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{"started a", "completed a Success at once",
                                      "request r1 Succeeded Request completed successfully"}));
  EXPECT_EQ(coordinator.activeCount(), 0u);

  // A KeepWaiting answer from onSent leaves the command waiting, and the key was freed.
  auto waiting = std::make_unique<ScriptedPolicy>();
  waiting->sent = [] { return checkOf(Kind::KeepWaiting); };
  ASSERT_TRUE(coordinator.submit(withPolicy(makeCommand("b", "r2", "node-1"), std::move(waiting))));
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"started b"}));
  // KeepWaiting is treated as no result: no completion is reported and the command stays active.
  EXPECT_EQ(coordinator.activeCount(), 1u);
}

TEST_F(CoordinatorTest, RepliesReachTheCommandsOfTheirSourceOnly) {
  // Every command gets a request id of its own, so each one that finishes adds two events, its
  // completion and its request's outcome.
  auto polled = [&](std::string id, std::optional<IPv4> ip, std::optional<uint8_t> bind) {
    Command command = withPolicy(makeCommand(id, "r-" + id), finishingOnReplies());
    command.targetIp = ip;
    command.bindIndex = bind;
    return command;
  };
  ASSERT_TRUE(coordinator.submit(polled("any-bind-1", kNode, std::nullopt)));
  ASSERT_TRUE(coordinator.submit(polled("any-bind-2", kNode, std::nullopt)));
  ASSERT_TRUE(coordinator.submit(polled("bind-2", kNode, 2)));
  ASSERT_TRUE(coordinator.submit(polled("other-node", kOtherNode, std::nullopt)));
  ASSERT_TRUE(coordinator.submit(polled("no-target", std::nullopt, std::nullopt)));
  Command rdmCommand = withPolicy(makeCommand("rdm", "r-rdm"), finishingOnReplies());
  rdmCommand.targetUid = kUid;
  ASSERT_TRUE(coordinator.submit(std::move(rdmCommand)));
  observer.take();

  // One reply finishes both commands that wait at the node without a bind index.
  coordinator.onArtPollReply(pollReplyFrom(kNode, 1));
  // Both completions are counted instead of compared as a list, so the test does not depend on
  // which of the two comes first.
  auto events = observer.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "completed any-bind-1 Success poll"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "completed any-bind-2 Success poll"), 1);
  // Two completions and two outcomes make four. A completion of "bind-2", which this reply with
  // index 1 must not reach, would add two more.
  EXPECT_EQ(events.size(), 4u);  // and their two requests

  coordinator.onArtPollReply(pollReplyFrom(kNode, 2));
  EXPECT_EQ(observer.take().front(), "completed bind-2 Success poll");

  // ArtIpProgReplies match on the sender given beside them, not on the record.
  ArtIpProgReplyMembers ipProg;
  // The record claims the other node's address while the sender is kNode. If the record were used
  // for matching, "other-node" would finish here already.
  ipProg.setProgIp(kOtherNode);
  coordinator.onArtIpProgReply(ipProg, kNode);
  EXPECT_TRUE(observer.take().empty());
  coordinator.onArtIpProgReply(ipProg, kOtherNode);
  EXPECT_EQ(observer.take().front(), "completed other-node Success ipprog");

  // A frame too short to hold the source UID matches nobody, nor does a missing one.
  RdmFrame shortFrame = rdmResponseFrom(kUid, 14);
  RdmResponseDetails details;
  // Only a pointer is stored, so the frame has to stay alive until the response has been handled.
  details.packet = &shortFrame;
  coordinator.onRdmResponse(details);
  coordinator.onRdmResponse(RdmResponseDetails{});
  // This frame is long enough but comes from another device of the same manufacturer, which shows
  // that the whole UID is compared.
  RdmFrame otherSource = rdmResponseFrom(RdmUid{0x7a70, 1}, 24);
  details.packet = &otherSource;
  coordinator.onRdmResponse(details);
  EXPECT_TRUE(observer.take().empty());
  // 15 is the smallest length that covers the source UID, so the boundary itself is accepted.
  RdmFrame frame = rdmResponseFrom(kUid, 15);
  details.packet = &frame;
  coordinator.onRdmResponse(details);
  EXPECT_EQ(observer.take().front(), "completed rdm Success rdm");

  EXPECT_EQ(coordinator.activeCount(), 1u);  // "no-target" is never offered a reply
}

TEST_F(CoordinatorTest, ExternalCompletionFindsACommandByItsIdOrItsRequestsOnlyOne) {
  ASSERT_TRUE(coordinator.submit(makeCommand("a", "single")));
  ASSERT_TRUE(coordinator.submit(makeCommand("b", "double")));
  ASSERT_TRUE(coordinator.submit(makeCommand("c", "double")));
  observer.take();

  // "unknown" fits no id at all, and "double" fits two commands. The coordinator does not choose
  // between them, so the call fails and neither is touched.
  EXPECT_FALSE(coordinator.completeCommand("unknown", checkOf(Kind::Success)));
  EXPECT_FALSE(coordinator.completeCommand("double", checkOf(Kind::Success)));
  EXPECT_TRUE(observer.take().empty());

  EXPECT_TRUE(coordinator.completeCommand("single", checkOf(Kind::Failure, "nope")));
  // For a request with a single command, the failure's message becomes the message of the request
  // as well.
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{"completed a Failure nope", "request single Failed nope"}));
  EXPECT_TRUE(coordinator.completeCommand("b", checkOf(Kind::Success)));
  // With one of its commands left, the request id finds that one.
  EXPECT_TRUE(coordinator.completeCommand("double", checkOf(Kind::Success)));
  EXPECT_EQ(observer.take().back(), "request double Succeeded Request completed successfully");
  // A finished command is forgotten, so a second completion is refused and cannot report it again.
  EXPECT_FALSE(coordinator.completeCommand("a", checkOf(Kind::Success)));
}

TEST_F(CoordinatorTest, DeadlinesPassOnTheSteadyClockAtOrAfterTheirTime) {
  Command silent = makeCommand("silent", "r1", std::nullopt, 1000);
  // This text replaces the standard timeout message, both in the completion and, for a lone
  // command, in the request's outcome.
  silent.timeoutMessage = "Node did not answer";
  ASSERT_TRUE(coordinator.submit(std::move(silent)));
  ASSERT_TRUE(coordinator.submit(makeCommand("plain", "r2", std::nullopt, 1000)));
  // With a timeout of zero the deadline equals the start time. Reaching it is enough, so the first
  // sweep ends the command although no time has passed.
  ASSERT_TRUE(coordinator.submit(makeCommand("zero", "r3", std::nullopt, 0)));
  observer.take();

  coordinator.checkTimeouts();
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"completed zero Timeout Command timed out",
                                                       "request r3 TimedOut Command timed out"}));

  // The wall clock alone does not time anything out.
  clocks.wall += 5000 * 10'000LL;
  // One nanosecond short of 1000 ms the commands must still be waiting; the single step below
  // lands exactly on the deadline and ends them.
  clocks.steady += 1000 * 1'000'000LL - 1;
  coordinator.checkTimeouts();
  EXPECT_TRUE(observer.take().empty());

  clocks.steady += 1;
  coordinator.checkTimeouts();
  auto events = observer.take();
  // Both commands fall due in the same sweep, and the test leaves their order open.
  EXPECT_EQ(
      std::count(events.begin(), events.end(), "completed silent Timeout Node did not answer"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "completed plain Timeout Command timed out"),
            1);
  // The loop runs over the results of all timeouts in this test; none of them has a value to show.
  for (const CommandCheckResult& result : observer.results) {
    EXPECT_TRUE(result.observedValue.isNull());
    EXPECT_TRUE(result.expectedValue.isNull());
  }
}

TEST_F(CoordinatorTest, ACommandWithoutSteadyDeadlineIsNeverTimedOut) {
  // A steady deadline of 0 stands for "none". That is why this command survives an hour, whereas
  // with the clock elsewhere a timeout of 0 ends at the first sweep.
  clocks.steady = 0;  // a start at steady time 0 with timeoutMs 0 leaves the deadline at 0
  ASSERT_TRUE(coordinator.submit(makeCommand("a", "r1", std::nullopt, 0)));
  clocks.advanceMs(3'600'000);
  coordinator.checkTimeouts();
  EXPECT_EQ(coordinator.activeCount(), 1u);

  // The policy's own tick verdict is asked first, with the wall-clock time of the sweep.
  auto policy = std::make_unique<ScriptedPolicy>();
  std::vector<int64_t> ticks;
  policy->tick = [&](int64_t now) {
    ticks.push_back(now);
    // The first sweep gets no verdict and leaves the command waiting; the second ends it with a
    // failure.
    return ticks.size() < 2 ? std::nullopt : std::optional(checkOf(Kind::Failure, "gave up"));
  };
  ASSERT_TRUE(coordinator.submit(withPolicy(makeCommand("b", "r2"), std::move(policy))));
  coordinator.checkTimeouts();
  clocks.advanceMs(1);
  coordinator.checkTimeouts();
  // One millisecond is 10,000 wall units, so the first sweep saw the present time less that
  // amount. This also shows that the policy is asked once in each sweep.
  EXPECT_EQ(ticks, (std::vector<int64_t>{clocks.wall - 10'000, clocks.wall}));
  EXPECT_EQ(observer.events.back(), "request r2 Failed gave up");
}

TEST_F(CoordinatorTest, RefusedCommandsAreDestroyedUnseen) {
  mx::test::CapturedLogLines log;
  bool completed = false;
  auto refused = [&](Command command) {
    // The hook is set on each refused command and must never fire: the caller learns of the
    // refusal from the returned error alone.
    command.onComplete = [&](const CommandCheckResult&) { completed = true; };
    return coordinator.submit(std::move(command));
  };
  Command noSend = makeCommand("x", "r-x");
  noSend.send = nullptr;
  Command noPolicy = makeCommand("y", "r-y");
  noPolicy.completion = nullptr;
  // Two commands with one key leave one running and one queued, so a duplicate id can be tried
  // against both places.
  ASSERT_TRUE(coordinator.submit(makeCommand("active", "r1", "key")));
  ASSERT_TRUE(coordinator.submit(makeCommand("queued", "r2", "key")));
  observer.take();

  EXPECT_EQ(refused(std::move(noSend)).error(), CommandError(DeviceError::InvalidParameter));
  EXPECT_EQ(refused(std::move(noPolicy)).error(), CommandError(DeviceError::InvalidParameter));
  // The duplicates come with a new request id. The count of two requests below shows that a
  // refused command leaves no request behind.
  EXPECT_EQ(refused(makeCommand("active", "r-dup")).error(),
            CommandError(DeviceError::AlreadyPending));
  EXPECT_EQ(refused(makeCommand("queued", "r-dup")).error(),
            CommandError(DeviceError::AlreadyPending));
  EXPECT_FALSE(completed);
  EXPECT_TRUE(observer.take().empty());
  EXPECT_EQ(coordinator.requestCount(), 2u);

  const auto duplicates = mx::test::structuredRecords(log, "Rejecting duplicate active command id");
  // The id of the queued command is refused with the same log text as that of the active one,
  // hence two records.
  ASSERT_EQ(duplicates.size(), 2u);
  EXPECT_EQ(duplicates[0]["metadata"]["commandId"], "active");
  EXPECT_EQ(duplicates[0]["request_id"], "r-dup");
  // The refusal is logged with the ids of the refused command, not with those of the command it
  // clashes with.
  EXPECT_EQ(duplicates[0]["device_id"], "dev-1");
  EXPECT_EQ(functionOf(duplicates[0]), "CommandCoordinator::submitInternal");
  EXPECT_EQ(severityOf(log, "Rejecting duplicate active command id"), OVLogging::Severity::warning);

  coordinator.shutdown();
  EXPECT_EQ(refused(makeCommand("late", "r-late")).error(),
            CommandError(DeviceError::ScheduleFailed));
  std::vector<Command> batch;
  // After the shutdown a batch gets the same error as a single command, although its contents are
  // in order.
  batch.push_back(makeCommand("late-batch"));
  EXPECT_EQ(coordinator.submitBatch(std::move(batch)).error(),
            CommandError(DeviceError::ScheduleFailed));
  EXPECT_FALSE(completed);
  EXPECT_TRUE(observer.take().empty());
}

TEST_F(CoordinatorTest, AfterShutdownNothingIsFoundOrReported) {
  bool completed = false;
  // The policy would finish on any reply, so silence later on means that the command is no longer
  // found.
  Command command = withPolicy(makeCommand("a", "r1", "key"), finishingOnReplies());
  command.targetIp = kNode;
  command.onComplete = [&](const CommandCheckResult&) { completed = true; };
  ASSERT_TRUE(coordinator.submit(std::move(command)));
  ASSERT_TRUE(coordinator.submit(makeCommand("b", "r2", "key")));
  observer.take();

  // Running and queued commands are dropped without calling their completion hooks or the
  // observer.
  coordinator.shutdown();
  EXPECT_EQ(coordinator.activeCount(), 0u);
  EXPECT_EQ(coordinator.queuedCount(), 0u);
  EXPECT_EQ(coordinator.requestCount(), 0u);
  // After the shutdown opening a request has no effect, so nothing is kept that would never be
  // closed.
  coordinator.openRequest("r3");
  EXPECT_EQ(coordinator.requestCount(), 0u);
  // Closing a request that the shutdown has already removed is allowed and does nothing.
  coordinator.closeRequest("r1");
  coordinator.onArtPollReply(pollReplyFrom(kNode, 1));
  clocks.advanceMs(10'000);
  coordinator.checkTimeouts();
  EXPECT_FALSE(coordinator.completeCommand("a", checkOf(Kind::Success)));
  EXPECT_FALSE(completed);
  EXPECT_TRUE(observer.take().empty());
}

TEST_F(CoordinatorTest, ACommandSubmittedFromACompletionWaitsBehindTheKeyJustFinished) {
  Command first = makeCommand("a", "r1", "key", 100);
  first.onComplete = [&](const CommandCheckResult&) {
    // The hook calls back into the coordinator, so completions have to run at a point where submit
    // can be entered again.
    EXPECT_TRUE(coordinator.submit(makeCommand("late", "r3", "key")));
  };
  ASSERT_TRUE(coordinator.submit(std::move(first)));
  ASSERT_TRUE(coordinator.submit(makeCommand("b", "r2", "key")));
  observer.take();

  clocks.advanceMs(100);
  // The completion comes from the timeout sweep here, so a command is added while the sweep is
  // still at work.
  coordinator.checkTimeouts();
  // "late" is missing from the events: the key goes to "b", which was queued earlier, and does not
  // pass to the newcomer even though its submission came during the completion.
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{"completed a Timeout Command timed out",
                                      "request r1 TimedOut Command timed out", "started b"}));
  EXPECT_TRUE(coordinator.completeCommand("b", checkOf(Kind::Success)));
  EXPECT_EQ(observer.take().back(), "started late");
}

TEST_F(CoordinatorTest, AFailedSendFinishesTheCommandAndFreesItsKey) {
  mx::test::CapturedLogLines log;
  std::vector<std::string> completions;
  Command failing = makeCommand("a", "r1", "key");
  failing.send = [] {
    // The send reports its error as a value. The coordinator turns that into a failed result whose
    // message is the error's own text.
    return CommandSendResult(Unexpected<CommandError>(ArtNetError::SendFailed));
  };
  failing.onComplete = [&](const CommandCheckResult& result) {
    completions.push_back(kindText(result.kind) + " " + result.message);
  };
  // This command holds the key, so the failing one starts from the queue, where no caller is
  // waiting for a returned error.
  ASSERT_TRUE(coordinator.submit(makeCommand("first", "r0", "key")));
  ASSERT_TRUE(coordinator.submit(std::move(failing)));
  ASSERT_TRUE(coordinator.submit(makeCommand("b", "r2", "key")));
  observer.take();

  // The failing command starts when the key frees, and the next one right after it.
  ASSERT_TRUE(coordinator.completeCommand("first", checkOf(Kind::Success)));
  // The whole chain runs inside one call. The failed command is still reported as started, then as
  // failed, and its key passes on at once; otherwise "b" would wait behind a command that was
  // never sent.
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{
                "completed first Success ", "request r0 Succeeded Request completed successfully",
                "started a", "completed a Failure Failed to send Art-Net command",
                "request r1 Failed Failed to send Art-Net command", "started b"}));
  // The hook has fired exactly once, so the failed send did not finish the command twice.
  EXPECT_EQ(completions, (std::vector<std::string>{"Failure Failed to send Art-Net command"}));

  const auto failed = mx::test::structuredRecords(log, "Command send failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error_message"], "Failed to send Art-Net command");
  EXPECT_EQ(failed[0]["request_id"], "r1");
  EXPECT_EQ(severityOf(log, "Command send failed"), OVLogging::Severity::error);
  EXPECT_EQ(functionOf(failed[0]), "CommandCoordinator::startCommand");

  // Submitted directly, the error comes back after the observers saw the failure.
  Command direct = makeCommand("c", "r4");
  // A different error type gives a different text, so the message depends on the error and is not
  // fixed for all sends.
  direct.send = [] { return CommandSendResult(Unexpected<CommandError>(RdmError::SendFailed)); };
  EXPECT_EQ(coordinator.submit(std::move(direct)).error(), CommandError(RdmError::SendFailed));
  EXPECT_EQ(observer.take().back(), "request r4 Failed Failed to send RDM command");
}

TEST_F(CoordinatorTest, ACompletionThatArrivesDuringTheSendIsKept) {
  // A node client without its HTTP client answers inside the send.
  Command command = makeCommand("a", "r1", "key");
  command.send = [&] {
    // The command must be findable before its send has returned. The first completion is kept and
    // the second one refused, just as after an ordinary send.
    EXPECT_TRUE(coordinator.completeCommand("a", checkOf(Kind::Failure, "no client")));
    EXPECT_FALSE(coordinator.completeCommand("a", checkOf(Kind::Success)));
    return CommandSendResult();
  };
  // Submit still succeeds: the send itself returned no error, and the failure reached the command
  // as its result.
  ASSERT_TRUE(coordinator.submit(std::move(command)));
  // The start is reported before the completion that arrived during the send.
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"started a", "completed a Failure no client",
                                                       "request r1 Failed no client"}));
  EXPECT_EQ(coordinator.activeCount(), 0u);

  // Found by its request id too, and the key is free for the next command.
  Command byRequest = makeCommand("b", "r2", "key");
  byRequest.send = [&] {
    // At this point "r2" has only this one command, so its request id is enough to find it.
    EXPECT_TRUE(coordinator.completeCommand("r2", checkOf(Kind::Success, "done")));
    return CommandSendResult();
  };
  ASSERT_TRUE(coordinator.submit(std::move(byRequest)));
  EXPECT_EQ(observer.take()[1], "completed b Success done");
  // After the completion nothing may be left with a deadline, or this sweep would report the
  // command a second time.
  clocks.advanceMs(5000);
  coordinator.checkTimeouts();
  EXPECT_TRUE(observer.take().empty());
}

TEST_F(CoordinatorTest, StartAndFinishRunInTheCommandsLogContext) {
  std::vector<std::string> seen;
  // Notes event, origin, request id and device id of the current thread's context, with "-" for
  // each that is not set.
  auto note = [&](const char* where) {
    const OVLogging::LogContext context = OVLogging::LogContext::fromEffective();
    seen.push_back(std::string(where) + " " + context.event_.value_or("-") + " " +
                   context.origin_.value_or("-") + " " + context.request_id.value_or("-") + " " +
                   context.device_id.value_or("-"));
  };
  Command command = makeCommand("a", "r1");
  command.send = [&] {
    note("send");
    return CommandSendResult();
  };
  command.onComplete = [&](const CommandCheckResult&) { note("complete"); };
  ASSERT_TRUE(coordinator.submit(std::move(command)));
  ASSERT_TRUE(coordinator.completeCommand("a", checkOf(Kind::Success)));
  // Outside the command's work the context is empty again, which gives four dashes.
  note("after");

  Command unnamed = makeCommand("b", "r2");
  // Without a kind no context is set at all: even the request id "r2", which the command does
  // have, is missing during its send.
  unnamed.kind.clear();
  unnamed.send = [&] {
    note("unnamed");
    return CommandSendResult();
  };
  ASSERT_TRUE(coordinator.submit(std::move(unnamed)));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"send api.device.identify api.device.identify r1 dev-1",
                                      "complete api.device.identify api.device.identify r1 dev-1",
                                      "after - - - -", "unnamed - - - -"}));
}

// The outcome of one request from the kinds of its commands in the order they finished;
// T carries "Node silent" unless marked t, F "Bad value" unless marked f.
TEST_F(CoordinatorTest, RequestOutcomesFollowTheOrderedRules) {
  struct Row {
    std::string sequence;
    std::string expected;
  };
  // A success that comes last outweighs earlier timeouts, so TTS succeeds and TST does not, but it
  // does not cancel a failure or partial success. With no success of either sort, a failure
  // outweighs a timeout. The message is the first non-empty one from a failure or timeout: tF
  // gives "Bad value" and TF "Node silent". The "shortened" of a partial success is not used.
  const std::vector<Row> rows = {
      {"S", "Succeeded Request completed successfully"},
      {"SS", "Succeeded Request completed successfully"},
      {"T", "TimedOut Node silent"},
      {"t", "TimedOut Request timed out"},
      {"tt", "TimedOut Request timed out"},
      {"TS", "Succeeded Request completed successfully"},
      {"TST", "PartiallySucceeded Node silent"},
      {"TTS", "Succeeded Request completed successfully"},
      // A success that later timed out is no success (a combined upload's web half).
      {"ST", "PartiallySucceeded Node silent"},
      {"St", "PartiallySucceeded Request partially succeeded"},
      {"STS", "Succeeded Request completed successfully"},
      {"FS", "PartiallySucceeded Bad value"},
      {"fS", "PartiallySucceeded Request partially succeeded"},
      {"SF", "PartiallySucceeded Bad value"},
      {"PF", "PartiallySucceeded Bad value"},
      {"PT", "PartiallySucceeded Node silent"},
      {"P", "PartiallySucceeded Request partially succeeded"},
      {"PS", "PartiallySucceeded Request partially succeeded"},
      {"F", "Failed Bad value"},
      {"f", "Failed Request failed"},
      {"fF", "Failed Bad value"},
      {"FT", "Failed Bad value"},
      {"tF", "Failed Bad value"},
      {"TF", "Failed Node silent"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // The rows share one coordinator, so each needs a request id of its own, from which the
    // command ids are built.
    const std::string requestId = "req-" + std::to_string(n++);
    // The request is held open so that finishing its last command does not report it yet; the
    // check after the second loop relies on this.
    coordinator.openRequest(requestId);
    // All commands are submitted before the first is finished, so the letters stand for the order
    // of completion, not of submission.
    for (size_t i = 0; i < row.sequence.size(); ++i) {
      ASSERT_TRUE(coordinator.submit(makeCommand(requestId + "-" + std::to_string(i), requestId)));
    }
    for (size_t i = 0; i < row.sequence.size(); ++i) {
      CommandCheckResult result;
      switch (row.sequence[i]) {
        case 'S':
          result = checkOf(Kind::Success, "fine");
          break;
        case 'P':
          result = checkOf(Kind::PartialSuccess, "shortened");
          break;
        case 'F':
          result = checkOf(Kind::Failure, "Bad value");
          break;
        case 'f':
          result = checkOf(Kind::Failure);
          break;
        case 'T':
          result = checkOf(Kind::Timeout, "Node silent");
          break;
        case 't':
          result = checkOf(Kind::Timeout);
          break;
      }
      ASSERT_TRUE(coordinator.completeCommand(requestId + "-" + std::to_string(i), result));
    }
    EXPECT_TRUE(observer.outcomes.empty()) << row.sequence << ": reported while open";
    // Nothing is running any more, so closing the request is what triggers the report.
    coordinator.closeRequest(requestId);
    ASSERT_EQ(observer.outcomes.size(), 1u) << row.sequence;
    EXPECT_EQ(
        mx::test::statusText(observer.outcomes[0].status) + " " + observer.outcomes[0].message,
        row.expected)
        << row.sequence;
    // Emptied so that the next row again expects exactly one outcome.
    observer.outcomes.clear();
  }
  EXPECT_EQ(coordinator.requestCount(), 0u);
}

TEST_F(CoordinatorTest, AnOpenRequestIsReportedWhenClosedAfterItsLastCommand) {
  coordinator.openRequest("r1");
  ASSERT_TRUE(coordinator.submit(makeCommand("a", "r1")));
  ASSERT_TRUE(coordinator.submit(makeCommand("b", "r1")));
  ASSERT_TRUE(coordinator.completeCommand("a", checkOf(Kind::Success)));
  // The request is closed while "b" is still running. Closing only gives up the hold, and the
  // outcome follows with the last completion.
  coordinator.closeRequest("r1");
  EXPECT_TRUE(observer.outcomes.empty());
  ASSERT_TRUE(coordinator.completeCommand("b", checkOf(Kind::Success)));
  EXPECT_EQ(observer.outcomes.size(), 1u);

  // Closed with nothing ever started: nothing to report, nothing kept.
  coordinator.openRequest("empty");
  coordinator.closeRequest("empty");
  EXPECT_EQ(coordinator.requestCount(), 0u);
  EXPECT_EQ(observer.outcomes.size(), 1u);
}

TEST_F(CoordinatorTest, ABatchRunsUnderItsFirstRequestIdAndAStoppedOneStillCloses) {
  std::vector<Command> batch;
  batch.push_back(makeCommand("a", "batch-1"));
  // The second command's own request id is replaced by that of the first, which is why finishing
  // "a" alone reports nothing below.
  batch.push_back(makeCommand("b", "ignored"));
  const CommandResult result = coordinator.submitBatch(std::move(batch));
  ASSERT_TRUE(result);
  // The batch returns the request id under which all its commands run.
  EXPECT_EQ(std::get<std::string>(result.value()), "batch-1");
  ASSERT_TRUE(coordinator.completeCommand("a", checkOf(Kind::Success)));
  EXPECT_TRUE(observer.outcomes.empty());
  ASSERT_TRUE(coordinator.completeCommand("b", checkOf(Kind::Success)));
  ASSERT_EQ(observer.outcomes.size(), 1u);
  EXPECT_EQ(observer.outcomes[0].requestId, "batch-1");

  // An empty batch has no first command to take a request id from and is refused as an invalid
  // parameter.
  EXPECT_EQ(coordinator.submitBatch({}).error(), CommandError(DeviceError::InvalidParameter));

  // Stopped at a duplicate: the error comes back, the rest is dropped, and the started
  // command's outcome is reported when it finishes.
  ASSERT_TRUE(coordinator.submit(makeCommand("busy", "elsewhere")));
  std::vector<Command> stopped;
  // "c" starts, "busy" is refused, and "dropped" is never reached, because submitting stops at the
  // first error.
  stopped.push_back(makeCommand("c", "batch-2"));
  stopped.push_back(makeCommand("busy"));
  stopped.push_back(makeCommand("dropped"));
  EXPECT_EQ(coordinator.submitBatch(std::move(stopped)).error(),
            CommandError(DeviceError::AlreadyPending));
  EXPECT_FALSE(coordinator.completeCommand("dropped", checkOf(Kind::Success)));
  // The error did not undo the start of "c". When it finishes, "batch-2" is reported, which needs
  // the request to have been closed despite the early stop.
  ASSERT_TRUE(coordinator.completeCommand("c", checkOf(Kind::Success)));
  ASSERT_EQ(observer.outcomes.size(), 2u);
  EXPECT_EQ(observer.outcomes[1].requestId, "batch-2");

  // Stopped at its first command: no request is left behind.
  std::vector<Command> refused;
  refused.push_back(makeCommand("busy", "batch-3"));
  EXPECT_FALSE(coordinator.submitBatch(std::move(refused)));
  // Had the request opened for "batch-3" stayed behind, the count would be 2.
  EXPECT_EQ(coordinator.requestCount(), 1u);  // "elsewhere"
}

TEST_F(CoordinatorTest, EmptyIdsAreFilledWithNewUuids) {
  // Both the command id and the request id are empty here.
  Command command = makeCommand("", "");
  const CommandResult result = coordinator.submit(std::move(command));
  ASSERT_TRUE(result);
  const std::string requestId = std::get<std::string>(result.value());
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(requestId.size(), 36u);
  ASSERT_EQ(observer.starts.size(), 1u);
  EXPECT_EQ(observer.starts[0].commandId.size(), 36u);
  // The two ids are made separately, so a lookup by one cannot be mistaken for the other.
  EXPECT_NE(observer.starts[0].commandId, requestId);
}

}  // namespace
