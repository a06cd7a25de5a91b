/*
 * Drives runTransportFallbackChain against a CommandCoordinator, with clocks moved by hand and
 * attempts that are scripted here. The fixture's builders count each start, submit commands named
 * after their transport, and hand the chain's completion to them; a test then completes a command
 * by that name or lets it time out. What the chain did is read from three places: the observer's
 * outcomes, the start counts and the plain log lines. The last test drops the fixture and lets a
 * second thread complete commands while chains are still being started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "CapturedLogLines.h"
#include "CoordinatorTestSupport.h"
#include "TransportFallbackChain.h"

namespace {

using mx::test::checkOf;
using mx::test::makeCommand;
using Kind = CommandCheckResult::Kind;
using Lines = std::vector<std::string>;

// Structured records are dropped, so the exact line lists in the tests stay independent of what
// else is logged around the chain.
Lines plainLines(const mx::test::CapturedLogLines& log) {
  Lines lines;
  for (const auto& record : log.records()) {
    if (!record.structured) lines.push_back(record.message);
  }
  return lines;
}

class ChainTest : public ::testing::Test {
 protected:
  ChainTest() { coordinator.addObserver(&observer); }

  // An attempt that submits one command with id `transport` under the chain's request.
  TransportAttempt attempt(const std::string& transport,
                           std::function<void(Command&)> adjust = nullptr) {
    return TransportAttempt{
        transport, [this, transport, adjust](const std::string& requestId,
                                             TransportAttempt::Completion completion) {
          ++starts[transport];
          // The command id is the transport name, which is why tests can finish an attempt with
          // completeCommand("ArtRdm"). The 100 equals the step of timeOutActive, so one call
          // expires the command.
          Command command = makeCommand(transport, requestId, std::nullopt, 100);
          command.onComplete = std::move(completion);
          // Runs last, so a test can replace any field, for example send, before the coordinator
          // takes the command.
          if (adjust) adjust(command);
          return coordinator.submit(std::move(command));
        }};
  }
  // An attempt that cannot start at all.
  TransportAttempt refusing(const std::string& transport, CommandError error) {
    // The completion is ignored: the chain learns of the refusal from the returned error alone.
    return TransportAttempt{
        transport, [this, transport, error](const std::string&, TransportAttempt::Completion) {
          ++starts[transport];
          return CommandResult(Unexpected(error));
        }};
  }
  // An attempt that, as the RDM runner does, holds the request open around its own two
  // commands: the change, then the read-back once the change was taken.
  TransportAttempt grouped(const std::string& transport) {
    return TransportAttempt{
        transport,
        [this, transport](const std::string& requestId, TransportAttempt::Completion completion) {
          ++starts[transport];
          // This hold spans the gap between the two commands: once the change is done and the
          // read-back is not yet submitted, no command would keep the request open.
          coordinator.openRequest(requestId);
          Command change = makeCommand(transport + "-set", requestId, std::nullopt, 100);
          // The completion is copied, not moved, because either this callback or the read-back's
          // will call it.
          change.onComplete = [this, transport, requestId,
                               completion](const CommandCheckResult& result) {
            if (result.kind != Kind::Success) {
              // The attempt gives up its own hold first and reports afterwards, so from here on
              // the request stays open just by the hold of the chain.
              coordinator.closeRequest(requestId);
              completion(result);
              return;
            }
            Command readBack = makeCommand(transport + "-get", requestId, std::nullopt, 100);
            readBack.onComplete = [this, requestId, completion](const CommandCheckResult& read) {
              coordinator.closeRequest(requestId);
              completion(read);
            };
            EXPECT_TRUE(coordinator.submit(std::move(readBack)));
          };
          // The start result covers the change alone; the read-back is submitted later, from the
          // change's completion.
          return coordinator.submit(std::move(change));
        }};
  }
  CommandResult run(std::vector<TransportAttempt> attempts, TransportChainOptions options = {}) {
    // The expected log lines start with this label, so options without one get it here.
    if (options.label.empty()) options.label = "Identify";
    return runTransportFallbackChain(coordinator, "dev-1", "req-1", std::move(attempts),
                                     std::move(options));
  }
  std::string outcome() const {
    // Any count but one is turned into text such as "0 outcomes", so a missing or doubled report
    // fails the comparison with a readable message.
    if (observer.outcomes.size() != 1)
      return std::to_string(observer.outcomes.size()) + " outcomes";
    return mx::test::statusText(observer.outcomes[0].status) + " " + observer.outcomes[0].message;
  }
  void timeOutActive() {
    // Moving the clock ends nothing until checkTimeouts runs. An attempt that starts during this
    // sweep still has its full 100 ms.
    clocks.advanceMs(100);
    coordinator.checkTimeouts();
  }

  // Declared ahead of the coordinator, whose initializer calls it: members are built in
  // declaration order.
  mx::test::TestClocks clocks;
  CommandCoordinator coordinator{clocks.wallClock(), clocks.steadyClock()};
  mx::test::RecordingObserver observer;
  // operator[] inserts zero for a transport that did not start, so the tests can compare it with
  // 0.
  std::map<std::string, int> starts;
};

TEST_F(ChainTest, AnEmptyListIsUnsupportedAndOpensNoRequest) {
  mx::test::CapturedLogLines log;
  EXPECT_EQ(run({}).error(), CommandError(DeviceError::Unsupported));
  EXPECT_EQ(coordinator.requestCount(), 0u);
  EXPECT_EQ(plainLines(log),
            (Lines{"Identify routing for device dev-1: no supported transport resolved"}));
}

TEST_F(ChainTest, ASingleAttemptThatTimesOutEndsTheRequestTimedOut) {
  mx::test::CapturedLogLines log;
  const CommandResult result = run({attempt("ArtRdm")});
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<std::string>(result.value()), "req-1");
  timeOutActive();
  EXPECT_EQ(outcome(), "TimedOut Command timed out");
  EXPECT_EQ(plainLines(log),
            (Lines{"Identify routing for device dev-1: candidates=[ArtRdm]",
                   "Identify attempt for device dev-1: transport=ArtRdm attempt=1/1",
                   "Identify completion for device dev-1: transport=ArtRdm status=Timeout "
                   "message=Command timed out",
                   "Identify did not succeed for device dev-1: finalTransport=ArtRdm "
                   "status=Timeout"}));
}

TEST_F(ChainTest, ATimeOutFallsBackAndTheNextSuccessMakesTheRequestSucceed) {
  mx::test::CapturedLogLines log;
  Lines told;
  TransportChainOptions options;
  // told is captured by reference and filled as each attempt settles, so the list also proves the
  // order.
  options.onAttemptComplete = [&](const std::string& transport, const CommandCheckResult& r) {
    told.push_back(transport + " " + checkKindName(r.kind));
  };
  ASSERT_TRUE(run({attempt("ArtRdm"), attempt("LLRP")}, std::move(options)));
  timeOutActive();
  // The first command is finished, yet nothing is reported, because the chain has moved on to LLRP
  // within the same sweep.
  EXPECT_TRUE(observer.outcomes.empty());
  ASSERT_TRUE(coordinator.completeCommand("LLRP", checkOf(Kind::Success, "acknowledged")));
  // The earlier timeout leaves no mark on the outcome. A failure does: the refused first attempt
  // in a later test ends as PartiallySucceeded.
  EXPECT_EQ(outcome(), "Succeeded Request completed successfully");
  EXPECT_EQ(told, (Lines{"ArtRdm Timeout", "LLRP Success"}));
  EXPECT_EQ(plainLines(log),
            (Lines{"Identify routing for device dev-1: candidates=[ArtRdm, LLRP]",
                   "Identify attempt for device dev-1: transport=ArtRdm attempt=1/2",
                   "Identify completion for device dev-1: transport=ArtRdm status=Timeout "
                   "message=Command timed out",
                   "Identify fallback for device dev-1: from=ArtRdm to=LLRP "
                   "reason=Command timed out",
                   "Identify attempt for device dev-1: transport=LLRP attempt=2/2",
                   "Identify completion for device dev-1: transport=LLRP status=Success "
                   "message=acknowledged"}));
}

// The attempt's own close must not end the request: the next transport still decides it.
TEST_F(ChainTest, AnAttemptHoldingTheRequestItselfLeavesTheOutcomeToTheChain) {
  struct Row {
    const char* name;
    bool changeTimesOut;  // else the change is taken and its read-back times out
  };
  for (const Row& row : {Row{"change lost", true}, Row{"read-back lost", false}}) {
    SCOPED_TRACE(row.name);
    // Both rows share the fixture, and outcome() accepts exactly one report.
    observer.outcomes.clear();
    // As in the controller, the next attempt starts later, outside the coordinator.
    std::vector<std::function<void()>> queue;
    TransportChainOptions options;
    options.defer = [&](std::function<void()> task) { queue.push_back(std::move(task)); };
    ASSERT_TRUE(run({grouped("ArtRdm"), grouped("LLRP")}, std::move(options)));
    if (!row.changeTimesOut) {
      // Completing the change submits the read-back at once, so the sweep below expires the
      // read-back instead of the change.
      ASSERT_TRUE(coordinator.completeCommand("ArtRdm-set", checkOf(Kind::Success)));
    }
    timeOutActive();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_TRUE(observer.outcomes.empty()) << "reported before the next transport ran";
    queue.front()();
    ASSERT_TRUE(coordinator.completeCommand("LLRP-set", checkOf(Kind::Success)));
    EXPECT_TRUE(observer.outcomes.empty());
    ASSERT_TRUE(coordinator.completeCommand("LLRP-get", checkOf(Kind::Success)));
    EXPECT_EQ(outcome(), "Succeeded Request completed successfully");
    EXPECT_EQ(coordinator.requestCount(), 0u);
  }
}

TEST_F(ChainTest, StartErrorsFallBackUnlessTheyMeanWaitOrStop) {
  struct Row {
    CommandError error;
    bool fallsBack;
  };
  const std::vector<Row> rows = {
      {DeviceError::PausedForFirmwareUpdate, false},
      {DeviceError::AlreadyPending, false},
      {DeviceError::ScheduleFailed, false},
      {DeviceError::Unsupported, true},
      {RdmError::BuildFailed, true},
  };
  for (const Row& row : rows) {
    starts.clear();
    observer.outcomes.clear();
    // A new capture for each row keeps the indices fixed: 0 routing, 1 attempt, 2 could not start,
    // 3 immediate fallback.
    mx::test::CapturedLogLines log;
    const CommandResult result = run({refusing("ArtRdm", row.error), attempt("LLRP")});
    const std::string message(commandErrorMessage(row.error));
    if (row.fallsBack) {
      ASSERT_TRUE(result) << message;
      EXPECT_EQ(starts["LLRP"], 1);
      EXPECT_EQ(plainLines(log)[3],
                "Identify immediate fallback for device dev-1: from=ArtRdm "
                "to=LLRP reason=" +
                    message);
      ASSERT_TRUE(coordinator.completeCommand("LLRP", checkOf(Kind::Success)));
      // A refused start submitted no command, so it does not lower the outcome; a command whose
      // send fails does, as a later test shows.
      EXPECT_EQ(outcome(), "Succeeded Request completed successfully");
    } else {
      ASSERT_FALSE(result) << message;
      EXPECT_EQ(result.error(), row.error);
      // The error means wait or stop, so LLRP is not touched and the error goes back to the caller
      // unchanged.
      EXPECT_EQ(starts["LLRP"], 0);
      EXPECT_EQ(coordinator.requestCount(), 0u) << "the request was not closed";
    }
    EXPECT_EQ(plainLines(log)[2],
              "Identify attempt could not start for device dev-1: "
              "transport=ArtRdm error=" +
                  message);
  }

  // When the last attempt cannot start either, its error is the chain's.
  EXPECT_EQ(run({refusing("A", DeviceError::Unsupported), refusing("B", LlrpError::DeviceNotFound)})
                .error(),
            CommandError(LlrpError::DeviceNotFound));
  EXPECT_EQ(coordinator.requestCount(), 0u);
}

TEST_F(ChainTest, PartialSuccessFallsBackOnlyWhereTheOperationSaysSo) {
  ASSERT_TRUE(run({attempt("ArtRdm"), attempt("LLRP")}));
  ASSERT_TRUE(coordinator.completeCommand("ArtRdm", checkOf(Kind::PartialSuccess, "cut")));
  EXPECT_EQ(starts["LLRP"], 0);
  EXPECT_EQ(outcome(), "PartiallySucceeded Request partially succeeded");

  observer.outcomes.clear();
  TransportChainOptions identify;
  // The predicate names failures as well, so both partial and failed results lead to B.
  identify.shouldFallback = [](const CommandCheckResult& r) {
    return r.kind == Kind::PartialSuccess || r.isFailed();
  };
  ASSERT_TRUE(runTransportFallbackChain(coordinator, "dev-1", "req-2", {attempt("A"), attempt("B")},
                                        std::move(identify)));
  ASSERT_TRUE(coordinator.completeCommand("A", checkOf(Kind::PartialSuccess, "cut")));
  EXPECT_EQ(starts["B"], 1);
  ASSERT_TRUE(coordinator.completeCommand("B", checkOf(Kind::Success)));
  // A partial result is not made good by a later success.
  EXPECT_EQ(outcome(), "PartiallySucceeded Request partially succeeded");
}

TEST_F(ChainTest, ASendThatFailsAtOnceStartsTheNextAttemptOnce) {
  mx::test::CapturedLogLines log;
  auto failsToSend = [](Command& command) {
    // submit returns this error, so the attempt fails at its start although a command had been
    // created.
    command.send = [] { return CommandSendResult(Unexpected<CommandError>(RdmError::SendFailed)); };
  };
  Lines told;
  TransportChainOptions options;
  options.onAttemptComplete = [&](const std::string& transport, const CommandCheckResult& r) {
    told.push_back(transport + " " + checkKindName(r.kind));
  };
  const CommandResult result =
      run({attempt("ArtRdm", failsToSend), attempt("LLRP"), attempt("Signet")}, std::move(options));
  ASSERT_TRUE(result);
  EXPECT_EQ(starts["LLRP"], 1);
  // Were the failure acted on twice, by the start error and by the completion, Signet would be
  // started too.
  EXPECT_EQ(starts["Signet"], 0);
  EXPECT_TRUE(told.empty()) << "the start error settles the attempt, not its completion";
  EXPECT_EQ(coordinator.activeCount(), 1u);
  ASSERT_TRUE(coordinator.completeCommand("LLRP", checkOf(Kind::Success)));
  // The command counted under the request although its send failed, so LLRP's success makes the
  // whole partial and the first message is kept.
  EXPECT_EQ(outcome(), "PartiallySucceeded Failed to send RDM command");
  EXPECT_EQ(plainLines(log)[2],
            "Identify attempt could not start for device dev-1: "
            "transport=ArtRdm error=Failed to send RDM command");

  // The last attempt failing at once: its start error is the chain's, the request closes.
  observer.outcomes.clear();
  starts.clear();
  EXPECT_EQ(
      runTransportFallbackChain(coordinator, "dev-1", "req-2", {attempt("A", failsToSend)}, {})
          .error(),
      CommandError(RdmError::SendFailed));
  EXPECT_EQ(outcome(), "Failed Failed to send RDM command");
}

TEST_F(ChainTest, ACompletionInsideTheStartIsActedOnOnceTheStartReturns) {
  // The first attempt's command finishes while it is being sent.
  auto answersAtOnce = [this](Command& command) {
    // The completion arrives before submit has returned, when the chain does not yet know whether
    // the start worked.
    command.send = [this] {
      coordinator.completeCommand("ArtRdm", checkOf(Kind::Failure, "refused"));
      return CommandSendResult();
    };
  };
  ASSERT_TRUE(run({attempt("ArtRdm", answersAtOnce), attempt("LLRP")}));
  EXPECT_EQ(starts["LLRP"], 1);
  ASSERT_TRUE(coordinator.completeCommand("LLRP", checkOf(Kind::Success)));
  EXPECT_EQ(outcome(), "PartiallySucceeded refused");
}

TEST_F(ChainTest, ADeferredAttemptWaitsWithTheRequestOpen) {
  mx::test::CapturedLogLines log;
  std::vector<std::function<void()>> queue;
  TransportChainOptions options;
  options.defer = [&](std::function<void()> task) { queue.push_back(std::move(task)); };
  ASSERT_TRUE(
      run({attempt("ArtRdm"), attempt("LLRP"), refusing("Signet", DeviceError::Unsupported)},
          std::move(options)));
  timeOutActive();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(starts["LLRP"], 0);
  EXPECT_TRUE(observer.outcomes.empty());
  // With ArtRdm finished and LLRP still queued there is no command to expire, so 10 s change
  // nothing and the request stays open.
  clocks.advanceMs(10'000);
  coordinator.checkTimeouts();
  EXPECT_TRUE(observer.outcomes.empty());
  EXPECT_EQ(coordinator.requestCount(), 1u);

  // Moved out so the queue can be emptied first; the size of 1 checked below then counts the
  // Signet task alone.
  auto task = std::move(queue.front());
  queue.clear();
  task();
  EXPECT_EQ(starts["LLRP"], 1);
  timeOutActive();
  ASSERT_EQ(queue.size(), 1u);
  queue.front()();
  // The last attempt cannot start: the request closes with what the others did.
  EXPECT_EQ(starts["Signet"], 1);
  EXPECT_EQ(outcome(), "TimedOut Command timed out");
  EXPECT_EQ(plainLines(log).back(),
            "Identify fallback submission failed for device dev-1: transport=Signet "
            "error=Device does not support this operation");
}

// Completions from another thread, some of them while an attempt is still starting: every
// attempt starts once and every chain ends in one outcome.
TEST(ChainThreads, CompletionsFromAnotherThreadSettleEachAttemptOnce) {
  constexpr int kChains = 200;
  CommandCoordinator coordinator;
  mx::test::RecordingObserver observer;
  coordinator.addObserver(&observer);
  // A first attempt starts on the main thread and a second one on whichever thread handles the
  // failure.
  std::mutex startsMutex;
  std::map<std::string, int> starts;
  auto attempt = [&](const std::string& transport) {
    return TransportAttempt{transport, [&, transport](const std::string& requestId,
                                                      TransportAttempt::Completion completion) {
                              {
                                std::lock_guard lock(startsMutex);
                                ++starts[requestId + "/" + transport];
                              }
                              // The command has no id, so the completer addresses it by request
                              // id, and the same call hits whichever attempt of the chain is
                              // active. The 60 s limit lies beyond the 10 s the test waits.
                              Command command = makeCommand("", requestId, std::nullopt, 60'000);
                              command.onComplete = std::move(completion);
                              return coordinator.submit(std::move(command));
                            }};
  };
  std::atomic<bool> stop{false};
  std::thread completer([&] {
    while (!stop) {
      for (int i = 0; i < kChains; ++i) {
        coordinator.completeCommand("chain-" + std::to_string(i), checkOf(Kind::Failure, "no"));
      }
    }
  });
  for (int i = 0; i < kChains; ++i) {
    ASSERT_TRUE(runTransportFallbackChain(coordinator, "dev", "chain-" + std::to_string(i),
                                          {attempt("A"), attempt("B")}, {}));
  }
  // 2000 rounds of 5 ms give the chains up to 10 s to drain.
  for (int wait = 0; wait < 2000; ++wait) {
    if (coordinator.requestCount() == 0 && coordinator.activeCount() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread is joined before outcomes and starts are read, because they are read below without
  // a lock.
  stop = true;
  completer.join();
  EXPECT_EQ(coordinator.activeCount(), 0u);
  EXPECT_EQ(observer.outcomes.size(), size_t(kChains));
  for (const RequestOutcome& outcome : observer.outcomes) {
    // Both attempts are answered with a failure, so no chain may end better than Failed.
    EXPECT_EQ(outcome.status, RequestStatus::Failed) << outcome.requestId;
  }
  // 200 chains with two attempts give 400 keys such as chain-7/B.
  EXPECT_EQ(starts.size(), size_t(2 * kChains));
  for (const auto& [attemptOf, count] : starts) EXPECT_EQ(count, 1) << attemptOf;
}

}  // namespace
