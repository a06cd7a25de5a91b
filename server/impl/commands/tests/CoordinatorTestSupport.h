#pragma once

// What the coordinator and fallback chain tests share: clocks the test moves, an observer
// that writes down what it hears, a policy scripted per operation, and a command builder.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandCoordinator.h"

namespace mx::test {

struct TestClocks {
  int64_t wall = 1'000'000;  // 100-ns ticks
  int64_t steady = 500'000;  // ns
  CommandCoordinator::WallClock wallClock() {
    return [this] { return wall; };
  }
  MonotonicNanos steadyClock() {
    return [this] { return steady; };
  }
  void advanceMs(int64_t ms) {
    wall += ms * 10'000;
    steady += ms * 1'000'000;
  }
};

inline std::string kindText(CommandCheckResult::Kind kind) { return checkKindName(kind); }

inline std::string statusText(RequestStatus status) {
  switch (status) {
    case RequestStatus::Succeeded:
      return "Succeeded";
    case RequestStatus::PartiallySucceeded:
      return "PartiallySucceeded";
    case RequestStatus::Failed:
      return "Failed";
    case RequestStatus::TimedOut:
      return "TimedOut";
  }
  return "?";
}

// "started c1", "completed c1 Success <message>", "request r1 Succeeded <message>".
class RecordingObserver : public ICommandObserver {
 public:
  void onCommandStarted(const Command& command) override {
    events.push_back("started " + command.commandId);
    starts.push_back({command.commandId, command.startedAt, command.deadline, command.startedSteady,
                      command.deadlineSteady});
  }
  void onCommandCompleted(const Command& command, const CommandCheckResult& result) override {
    events.push_back("completed " + command.commandId + " " + kindText(result.kind) + " " +
                     result.message);
    results.push_back(result);
  }
  void onRequestCompleted(const RequestOutcome& outcome) override {
    events.push_back("request " + outcome.requestId + " " + statusText(outcome.status) + " " +
                     outcome.message);
    outcomes.push_back(outcome);
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }

  struct Start {
    std::string commandId;
    int64_t startedAt, deadline, startedSteady, deadlineSteady;
  };
  std::vector<std::string> events;
  std::vector<Start> starts;
  std::vector<CommandCheckResult> results;
  std::vector<RequestOutcome> outcomes;
};

// Each operation answers what its function says; an unset one answers nothing.
class ScriptedPolicy : public CommandCompletionPolicy {
 public:
  using Answer = std::optional<CommandCheckResult>;
  std::function<Answer()> sent;
  std::function<Answer(const ArtPollReplyMembers&)> artPoll;
  std::function<Answer(const ArtIpProgReplyMembers&)> artIpProg;
  std::function<Answer(const RdmResponseDetails&)> rdm;
  std::function<Answer(int64_t)> tick;

  Answer onSent() override { return sent ? sent() : std::nullopt; }
  Answer onArtPollReply(const ArtPollReplyMembers& reply) override {
    return artPoll ? artPoll(reply) : std::nullopt;
  }
  Answer onArtIpProgReply(const ArtIpProgReplyMembers& reply) override {
    return artIpProg ? artIpProg(reply) : std::nullopt;
  }
  Answer onRdmResponse(const RdmResponseDetails& response) override {
    return rdm ? rdm(response) : std::nullopt;
  }
  Answer onTick(int64_t now) override { return tick ? tick(now) : std::nullopt; }
};

inline CommandCheckResult checkOf(CommandCheckResult::Kind kind, std::string message = {}) {
  CommandCheckResult result;
  result.kind = kind;
  result.message = std::move(message);
  return result;
}

inline std::function<CommandSendResult()> sendsFine() {
  return [] { return CommandSendResult(); };
}

inline Command makeCommand(std::string commandId, std::string requestId = "req-1",
                           std::optional<std::string> dispatchKey = std::nullopt,
                           int64_t timeoutMs = 1000) {
  Command command;
  command.commandId = std::move(commandId);
  command.requestId = std::move(requestId);
  command.deviceId = "dev-1";
  command.kind = "api.device.identify";
  command.timeoutMs = timeoutMs;
  command.send = sendsFine();
  command.completion = std::make_unique<NoopCompletion>();
  command.dispatchKey = std::move(dispatchKey);
  return command;
}

inline Command withPolicy(Command command, std::unique_ptr<CommandCompletionPolicy> policy) {
  command.completion = std::move(policy);
  return command;
}

}  // namespace mx::test
