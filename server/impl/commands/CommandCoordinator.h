#pragma once

// The one command queue of a running server. Commands with equal dispatch keys run one after
// another in submission order; the others start at once. Every entry point takes one
// recursive mutex for its whole run, and observers, send functions, policies and completion
// functions run inside it on the calling thread: they may call the coordinator again (a
// fallback submits its next attempt from a completion), but never while holding a lock of
// their own that a feeding thread takes before this one.
//
// Lock order: after a port's intake lock, before the engines' table locks. Never call
// `shutdown` from a callback.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ICommandCoordinator.h"
#include "MonotonicClock.h"

class CommandCoordinator : public ICommandCoordinator {
 public:
  // Wall-clock time in 100-ns ticks since 1970.
  using WallClock = std::function<int64_t()>;

  // The system's wall and steady clocks.
  CommandCoordinator();
  // `steadyClock`: nanoseconds.
  CommandCoordinator(WallClock wallClock, MonotonicNanos steadyClock);
  ~CommandCoordinator() override;
  CommandCoordinator(const CommandCoordinator&) = delete;
  CommandCoordinator& operator=(const CommandCoordinator&) = delete;

  CommandResult submit(Command command) override;
  CommandResult submitBatch(std::vector<Command> commands) override;
  void openRequest(const std::string& requestId) override;
  void closeRequest(const std::string& requestId) override;
  void onArtPollReply(const ArtPollReplyMembers& reply) override;
  void onArtIpProgReply(const ArtIpProgReplyMembers& reply, IPv4 sender) override;
  void onRdmResponse(const RdmResponseDetails& response) override;
  bool completeCommand(const std::string& id, const CommandCheckResult& result) override;
  void addObserver(ICommandObserver* observer) override;
  void checkTimeouts() override;

  // Drops every command, queue and request unreported; later submissions fail with
  // DeviceError::ScheduleFailed and later feeds find nothing.
  void shutdown();

  // For tests and diagnostics.
  size_t activeCount() const;
  size_t queuedCount() const;
  size_t requestCount() const;

 private:
  struct ActiveCommand {
    Command command;
    bool finished = false;  // finished inside a sweep or feed, removed after it
  };
  // A command whose send function is running: an external completion that arrives meanwhile
  // is kept and applied once the send has returned.
  struct StartingCommand {
    Command* command;
    std::optional<CommandCheckResult> completion;
  };
  struct RequestRecord {
    uint64_t submitted = 0;
    uint64_t finished = 0;
    uint64_t succeeded = 0;
    uint64_t partial = 0;
    uint64_t failed = 0;
    uint64_t timedOut = 0;
    bool closed = false;
    // Open holds not yet closed: a chain of attempts and a runner inside one attempt may
    // each hold the same request, and only the last close lets it complete.
    uint32_t holds = 0;
    std::string message;  // the first non-empty message of a Failure or Timeout
    CommandCheckResult::Kind lastKind = CommandCheckResult::Kind::KeepWaiting;
  };
  struct StartResult {
    CommandResult result;
    bool finishedAtOnce;  // the command finished inside the start; its key is still busy
  };
  using Noted = std::vector<std::pair<std::string, std::optional<std::string>>>;

  CommandResult submitInternal(Command command, bool close);
  // One more hold on the request: it cannot complete until as many closes came.
  void holdLocked(const std::string& requestId);
  StartResult startCommand(Command& command);
  void finish(Command& command, const CommandCheckResult& result);
  void completeRequestIfDone(const std::string& requestId);
  void dispatch(const std::string& key);
  void activate(Command command);
  void removeActive(const std::string& commandId);
  // Offers a reply to each listed active command; finished ones are removed and their keys
  // dispatched once every candidate was asked.
  template <class Offer>
  void offerToCandidates(const std::vector<std::string>& candidates, Offer&& offer);
  void removeAndDispatch(const Noted& noted);
  bool isKnownCommandId(const std::string& commandId) const;
  StartingCommand* startingWithCommandId(const std::string& commandId);
  static RequestOutcome outcomeOf(const std::string& requestId, const RequestRecord& record);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, ActiveCommand> active_;
  std::unordered_map<std::string, std::vector<std::string>> activeByRequest_;
  std::vector<ICommandObserver*> observers_;
  std::unordered_map<std::string, RequestRecord> requests_;
  std::unordered_set<std::string> busyKeys_;
  std::unordered_map<std::string, std::deque<Command>> queues_;
  std::unordered_set<std::string> queuedIds_;
  std::vector<StartingCommand*> starting_;
  WallClock wallClock_;
  MonotonicNanos steadyClock_;
  bool shutdown_ = false;
};
